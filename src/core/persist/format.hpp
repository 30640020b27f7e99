// Byte-level building blocks shared by the WAL and the snapshot: CRC-32 and varints.
//
// CRC-32: the standard reflected CRC-32 (polynomial 0xEDB88320, initial value and final xor
// 0xFFFFFFFF): long inputs by carry-less multiplication folding where the CPU has it, the rest eight
// bytes at a time from tables (slicing-by-8). `crc32_update` continues a running CRC
// whose state is kept un-inverted by the caller: start from `kCrcInit`, finish with `crc32_finish`.
//
// Varint: unsigned LEB128, 7 bits a byte, least significant group first, high bit set on every byte
// but the last, at most 10 bytes. `encode_varint` writes the shortest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::persist {

inline constexpr uint32_t kCrcInit = 0xffffffffu;
uint32_t crc32_update(uint32_t state, const void* data, size_t len);
inline uint32_t crc32_finish(uint32_t state) { return state ^ 0xffffffffu; }
inline uint32_t crc32(const void* data, size_t len) { return crc32_finish(crc32_update(kCrcInit, data, len)); }
inline uint32_t crc32(std::string_view s) { return crc32(s.data(), s.size()); }

inline constexpr size_t kMaxVarintLen = 10;

// Writes v as a shortest varint into out (at least 10 bytes of room); returns the bytes written.
inline size_t encode_varint_to(uint8_t* out, uint64_t v) {
    size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
    return n;
}

inline void append_varint(std::string& out, uint64_t v) {
    uint8_t tmp[kMaxVarintLen];
    size_t n = encode_varint_to(tmp, v);
    out.append(reinterpret_cast<const char*>(tmp), n);
}

inline void append_u64_le(std::string& out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
}

inline void store_u32_le(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t load_u32_le(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_u64_le(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Outcome of decoding one varint from a byte range.
enum class VarintStatus : uint8_t { Ok, Truncated, TooLong };

// Decodes one varint from [p, end). Up to ten bytes; a tenth byte with its high bit clear contributes
// only its lowest bit (bit 63); a tenth byte with the high bit set is TooLong; running out of bytes
// before the last byte is Truncated. On Ok, *used is the number of bytes taken.
inline VarintStatus decode_varint_bytes(const unsigned char* p, const unsigned char* end, uint64_t* value,
                                        size_t* used) {
    uint64_t v = 0;
    for (size_t i = 0; i < kMaxVarintLen; ++i) {
        if (p + i >= end) return VarintStatus::Truncated;
        const uint8_t b = p[i];
        if (i == 9) {
            if (b & 0x80) return VarintStatus::TooLong;
            v |= static_cast<uint64_t>(b & 1) << 63;
            *value = v;
            *used = 10;
            return VarintStatus::Ok;
        }
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            *value = v;
            *used = i + 1;
            return VarintStatus::Ok;
        }
    }
    return VarintStatus::TooLong;  // not reached
}

}  // namespace tolvex::persist
