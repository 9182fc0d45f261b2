/*
 * Provides the logger for runs by hand; errors and information both go to logLine, with no mark to
 * tell them apart.
 */
#include "platform/service_manager.h"

#include "base/log.h"

namespace orva::platform {
namespace {

class ConsoleLogger : public ServiceLogger {
 public:
  void error(std::string_view text) override { logLine(text); }
  void info(std::string_view text) override { logLine(text); }
};

}  // namespace

std::unique_ptr<ServiceLogger> newConsoleLogger() { return std::make_unique<ConsoleLogger>(); }

}  // namespace orva::platform
