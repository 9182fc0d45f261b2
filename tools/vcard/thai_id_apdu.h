// The Thai national ID card's file layout and the command APDUs a host sends to read it, in one
// place for the virtual card, the tests that talk to it through PC/SC and the raw-read benchmark.
// Only constants and byte builders: no I/O, no card state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orva::thaiid {

struct Field {
  std::string_view key;  // the name the decoded value goes under
  std::uint16_t offset;  // within the card file
  std::uint8_t length;
};

// The nine text fields, in the order a host reads them.
inline constexpr std::array<Field, 9> kFields = {{
    {"citizen_code", 0x0004, 13},
    {"th_name", 0x0011, 100},
    {"en_name", 0x0075, 100},
    {"birth_date", 0x00D9, 8},
    {"gender", 0x00E1, 1},
    {"issuer", 0x00F6, 100},
    {"issue_date", 0x0167, 8},
    {"expire_date", 0x016F, 8},
    {"address", 0x1579, 100},
}};

inline constexpr std::uint16_t kPhotoOffset = 0x017B;
inline constexpr std::uint8_t kPhotoChunkSize = 255;
inline constexpr int kPhotoChunks = 20;
inline constexpr int kPhotoSize = kPhotoChunkSize * kPhotoChunks;  // 5,100 bytes

inline constexpr std::uint16_t photoChunkOffset(int i) {
  return static_cast<std::uint16_t>(kPhotoOffset + kPhotoChunkSize * i);
}

// SELECT of the Thai ID applet by its AID A0 00 00 00 54 48 00 01.
inline const std::string kSelectApplet("\x00\xA4\x04\x00\x08\xA0\x00\x00\x00\x54\x48\x00\x01", 13);

// READ BINARY as the card wants it: 80 B0 P1 P2 02 00 Le, P1 P2 being the file offset.
inline std::string readBinary(std::uint16_t offset, std::uint8_t length) {
  return std::string{'\x80',
                     '\xB0',
                     static_cast<char>(offset >> 8),
                     static_cast<char>(offset & 0xFF),
                     '\x02',
                     '\x00',
                     static_cast<char>(length)};
}

// GET RESPONSE 00 C0 00 P2 Le; cards whose ATR begins 3B 67 want P2 = 01.
inline std::string getResponse(bool atr3b67, std::uint8_t length) {
  return std::string{'\x00', '\xC0', '\x00', atr3b67 ? '\x01' : '\x00', static_cast<char>(length)};
}

inline bool atrWantsP2One(std::string_view atr) {
  return atr.size() >= 2 && static_cast<unsigned char>(atr[0]) == 0x3B && static_cast<unsigned char>(atr[1]) == 0x67;
}

}  // namespace orva::thaiid
