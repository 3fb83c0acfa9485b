// ShortString<N>: a record field "string of N characters" as it lies on disk,
// a length byte followed by N bytes.  In memory the system uses std::string
// holding code page 866 bytes; this type only converts at the record edge.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vel {

template <std::size_t N> struct ShortString {
  static_assert(N >= 1 && N <= 255, "a short string holds at most 255 characters");
  uint8_t Len = 0;
  char Data[N] = {};

  ShortString() = default;
  ShortString(std::string_view s) { assign(s); } // NOLINT: records are filled from texts

  // Stores the text cut to N characters; the bytes past it are zeroed so that
  // nothing of an earlier value reaches the file.
  void assign(std::string_view s) {
    std::size_t n = std::min(s.size(), N);
    std::memset(Data, 0, N);
    std::memcpy(Data, s.data(), n);
    Len = static_cast<uint8_t>(n);
  }
  ShortString& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  // A length byte above N (a damaged record) is read as N.
  std::size_t size() const { return std::min<std::size_t>(Len, N); }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(Data, size()); }
  operator std::string() const { return str(); } // NOLINT
  static constexpr std::size_t capacity() { return N; }
};

template <std::size_t N> bool operator==(const ShortString<N>& a, std::string_view b) {
  return std::string_view(a.Data, a.size()) == b;
}

static_assert(sizeof(ShortString<36>) == 37);

} // namespace vel
