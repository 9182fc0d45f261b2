// bench_astm_parse: how fast ASTM result messages are read into results (astmParse + astmExtract),
// in MB/s of message text, against a plain scan that only counts the record and field delimiters
// of the same bytes (the least any reader of these messages must do).
//
// The messages are realistic analyser output: a header, a patient, an order, a 24-test panel with
// units, ranges, flags, operator and times (some values in Thai), a comment and the terminator,
// about 2.5 KB each, every one with its own tube barcode.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "bridge/links/astm.h"

namespace orva::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: bench_astm_parse [-r ROUNDS] [-n MESSAGES]\n"
    "Parses MESSAGES (default 2000) distinct result messages per pass, as many passes as fit in about\n"
    "half a second, ROUNDS times (default 5); prints the median MB/s of astmParse + astmExtract and of\n"
    "a delimiter-counting scan of the same bytes.\n";

std::string message(int i) {
  static const char* tests[][4] = {
      {"WBC", "White cells", "7.25", "10*3/uL"}, {"RBC", "Red cells", "4.81", "10*6/uL"},
      {"HGB", "Haemoglobin", "14.2", "g/dL"},    {"HCT", "Haematocrit", "42.1", "%"},
      {"MCV", "MCV", "87.5", "fL"},              {"MCH", "MCH", "29.5", "pg"},
      {"MCHC", "MCHC", "33.7", "g/dL"},          {"PLT", "Platelets", "251", "10*3/uL"},
      {"NEUT", "Neutrophils", "58.2", "%"},      {"LYMPH", "Lymphocytes", "31.0", "%"},
      {"MONO", "Monocytes", "7.1", "%"},         {"EO", "Eosinophils", "3.2", "%"},
      {"BASO", "Basophils", "0.5", "%"},         {"GLU", "Glucose", "5.4", "mmol/L"},
      {"CHOL", "Cholesterol", "5.90", "mmol/L"}, {"TG", "Triglyceride", "1.62", "mmol/L"},
      {"HDL", "HDL", "1.21", "mmol/L"},          {"LDL", "LDL", "3.95", "mmol/L"},
      {"BUN", "Urea nitrogen", "4.8", "mmol/L"}, {"CREA", "Creatinine", "88", "umol/L"},
      {"AST", "AST", "24", "U/L"},               {"ALT", "ALT", "31", "U/L"},
      {"UA", "Uric acid", "ปกติ", ""},            {"HBA1C", "HbA1c", "5.6", "%"},
  };
  std::string m = "H|\\^&|||XN-550^00-22^11001^^^^12345678||||||||E1394-97\r";
  m += fmt::format("P|1||HN{:06d}|LAB{:06d}|สมชาย^ใจดี||19800101|M|||||Dr. Somsak\r", i, i);
  m += fmt::format("O|1|69{:08d}^01^A|{:05d}^B|^^^CBC\\^^^CHEM|R|20261215135501|20261215135501|||||N||||1|||||||"
                   "20261215140307|||F\r",
                   i, i % 100000);
  int seq = 0;
  for (const auto& t : tests) {
    ++seq;
    m += fmt::format("R|{}|^^^{}^{}^1|{}|{}|{}|{}||F||OPER1^VERIF1|20261215135501|20261215140301|XN-550\r", seq,
                     t[0], t[1], t[2], t[3], seq % 3 ? "4.00-10.00" : "", seq % 5 ? "N" : "H");
  }
  m += "C|1|I|Sample checked^ตรวจซ้ำแล้ว|G\r";
  m += "L|1|N\r";
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int argc, char** argv) {
  int rounds = 5, count = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::int64_t n = i + 1 < argc ? parseInt64(argv[i + 1]).value_or(0) : 0;
    if ((a != "-r" && a != "-n") || n <= 0 || n >= 1000000) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    (a == "-r" ? rounds : count) = static_cast<int>(n);
    ++i;
  }

  std::vector<std::string> msgs;
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    msgs.push_back(message(i));
    bytes += msgs.back().size();
  }

  // Both loops keep a checksum of what they found so the work cannot be optimised away.
  size_t sink = 0;
  auto timePasses = [&](auto&& pass) {
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
      size_t done = 0;
      auto start = Clock::now();
      std::chrono::duration<double> took{};
      do {
        pass();
        done += bytes;
        took = Clock::now() - start;
      } while (took < std::chrono::milliseconds(500));
      rates.push_back(static_cast<double>(done) / 1e6 / took.count());
    }
    return median(rates);
  };

  size_t results = 0;
  double parse = timePasses([&] {
    for (const auto& m : msgs) {
      auto parsed = bridge::astmParse(m);
      auto found = bridge::astmExtract(parsed.delims, parsed.records);
      results = found.results.size();
      sink += results + found.results.back().value.size();
    }
  });
  double scan = timePasses([&] {
    for (const auto& m : msgs) {
      for (char c : m) sink += (c == '\r') + (c == '|');
    }
  });
  if (results != 24) {
    std::fprintf(stderr, "bench_astm_parse: expected 24 results per message, got %zu\n", results);
    return 1;
  }

  std::printf("messages: %d of %.0f bytes on average, %zu results each\n", count,
              static_cast<double>(bytes) / count, results);
  std::printf("astmParse + astmExtract: %8.1f MB/s (%.0f messages/s)\n", parse, parse * 1e6 * count / bytes);
  std::printf("delimiter scan:          %8.1f MB/s\n", scan);
  std::printf("parse / scan:            %8.3f\n", parse / scan);
  std::fprintf(stderr, "(checksum %zu)\n", sink);
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) { return orva::bench::run(argc, argv); }
