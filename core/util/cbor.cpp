/*
 * Writes and reads CBOR items. Writer appends to one string, and its integers, strings and
 * containers go through head(), which picks the shortest form. Reader moves a single cursor, pos_,
 * over a borrowed view: a typed call checks the item's head against the type asked for and the
 * bytes left, then steps past what it read. Container calls handle just the count, so the caller
 * must write or read that many items itself, two per map entry.
 */
#include "core/util/cbor.h"

#include <bit>
#include <cstring>

#include "core/util/file_io.h"

namespace vornelic::cbor {

namespace {

// Indexed by major type, the top three bits of an initial byte, so eight entries cover every
// possible value.
constexpr std::string_view kMajorNames[] = {"an unsigned integer", "a negative integer", "a byte string", "a text",
                                            "an array", "a map", "a tag", "a simple value or float"};

// Takes the low n bytes of value, highest first: 500 with n = 2 gives 0x01 0xF4.
void put_be(std::string& out, std::uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The low five bits hold the argument itself below 24, or 24 to 27 to announce 1, 2, 4 or 8 bytes
// after them. For major 0, 500 becomes 0x19 0x01 0xF4. Reader::head() refuses longer forms, so
// these limits and its shortest check must change together.
void Writer::head(std::uint8_t major, std::uint64_t arg) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<char>(initial | arg));
  } else if (arg <= 0xFF) {
    out_.push_back(static_cast<char>(initial | 24));
    put_be(out_, arg, 1);
  } else if (arg <= 0xFFFF) {
    out_.push_back(static_cast<char>(initial | 25));
    put_be(out_, arg, 2);
  } else if (arg <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(initial | 26));
    put_be(out_, arg, 4);
  } else {
    out_.push_back(static_cast<char>(initial | 27));
    put_be(out_, arg, 8);
  }
}

void Writer::bytes(std::string_view data) {
  head(2, data.size());
  out_.append(data);
}

void Writer::text(std::string_view data) {
  head(3, data.size());
  out_.append(data);
}

void Writer::f32(float value) {
  // Not sent through head(), which would shorten the bits as if they were a number: 0.0f would
  // shrink to one byte and lose its width.
  out_.push_back(static_cast<char>(0xFA));
  put_be(out_, std::bit_cast<std::uint32_t>(value), 4);
}

void Writer::f64(double value) {
  out_.push_back(static_cast<char>(0xFB));
  put_be(out_, std::bit_cast<std::uint64_t>(value), 8);
}

std::unexpected<CborError> Reader::fail(std::string message, std::size_t at) const {
  return std::unexpected(CborError{at, std::move(message)});
}

Result<Reader::Head, CborError> Reader::head() {
  const std::size_t at = pos_;
  if (pos_ >= bytes_.size()) return fail("the data ends where an item should start", at);
  const auto initial = static_cast<std::uint8_t>(bytes_[pos_++]);
  Head h{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0};
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  if (h.info > 27) {
    if (h.info == 31) return fail("indefinite lengths are not read", at);
    return fail("a reserved initial byte", at);
  }
  // An info of 24, 25, 26 or 27 gives 1, 2, 4 or 8 bytes. pos_ stays within the data, so the
  // subtraction below cannot wrap.
  const int n = 1 << (h.info - 24);
  if (bytes_.size() - pos_ < static_cast<std::size_t>(n)) return fail("the data ends inside an item's head", at);
  for (int i = 0; i < n; ++i) h.arg = h.arg << 8 | static_cast<std::uint8_t>(bytes_[pos_++]);
  // Floats carry their bits in the argument; every other head must be shortest.
  if (h.major != 7) {
    // Each width must hold a value the next smaller form cannot: 0x18 0x17 is refused because 23
    // fits in the initial byte, while 0x18 0x18 is accepted.
    const bool shortest = (n == 1 && h.arg >= 24) || (n == 2 && h.arg > 0xFF) || (n == 4 && h.arg > 0xFFFF) ||
                          (n == 8 && h.arg > 0xFFFFFFFFu);
    if (!shortest) return fail("a head longer than needed", at);
  }
  return h;
}

// A mismatch is found only after the head is consumed, so a failed call leaves pos_ past it and
// another type cannot be tried from there.
Result<std::uint64_t, CborError> Reader::expect(std::uint8_t major, std::string_view what) {
  const std::size_t at = pos_;
  auto h = VORNELIC_TRY(head());
  if (h.major != major) return fail("expected " + std::string(what) + ", found " + std::string(kMajorNames[h.major]), at);
  return h.arg;
}

Result<std::uint64_t, CborError> Reader::map() {
  const std::size_t at = pos_;
  auto n = VORNELIC_TRY(expect(5, "a map"));
  // Each entry takes at least two bytes: a count beyond that is a lie.
  if (n > (bytes_.size() - pos_) / 2) return fail("a map longer than the data", at);
  return n;
}

Result<std::uint64_t, CborError> Reader::array() {
  const std::size_t at = pos_;
  auto n = VORNELIC_TRY(expect(4, "an array"));
  // An item takes at least one byte, so ten bytes left can hold at most ten items.
  if (n > bytes_.size() - pos_) return fail("an array longer than the data", at);
  return n;
}

// The result is a view into the input and lives only as long as the caller's buffer. The length is
// compared in 64 bits before it is narrowed.
Result<std::string_view, CborError> Reader::string_body(std::uint64_t length) {
  if (length > bytes_.size() - pos_) return fail("a string longer than the data", pos_);
  const std::string_view body = bytes_.substr(pos_, static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return body;
}

Result<std::string_view, CborError> Reader::text() {
  const std::size_t at = pos_;
  auto n = VORNELIC_TRY(expect(3, "a text"));
  auto body = VORNELIC_TRY(string_body(n));
  if (!util::is_valid_utf8(body)) return fail("a text that is not valid UTF-8", at);
  return body;
}

Result<std::string_view, CborError> Reader::bytes() {
  auto n = VORNELIC_TRY(expect(2, "a byte string"));
  return string_body(n);
}

Result<std::uint64_t, CborError> Reader::uint(int max_arg_bytes) {
  const std::size_t at = pos_;
  auto n = VORNELIC_TRY(expect(0, "an unsigned integer"));
  // The head's size without its initial byte: 500 takes three bytes, so this is 2 and a limit of 1
  // refuses it. Values below 24 give 0.
  const std::size_t arg_bytes = pos_ - at - 1;
  if (arg_bytes > static_cast<std::size_t>(max_arg_bytes)) return fail("an integer too large", at);
  return n;
}

Result<bool, CborError> Reader::boolean() {
  // Looks before it takes, so a failure leaves pos_ where it was.
  if (pos_ < bytes_.size()) {
    const auto b = static_cast<std::uint8_t>(bytes_[pos_]);
    if (b == 0xF4 || b == 0xF5) {
      ++pos_;
      return b == 0xF5;
    }
  }
  return fail("expected true or false", pos_);
}

// On false nothing is consumed, so the caller can go on to read the same item by its type. The end
// of the data also gives false, not an error.
Result<bool, CborError> Reader::take_null() {
  if (pos_ < bytes_.size()) {
    const auto b = static_cast<std::uint8_t>(bytes_[pos_]);
    if (b == 0xF6 || b == 0xF7) {
      ++pos_;
      return true;
    }
  }
  return false;
}

Result<double, CborError> Reader::f64() {
  const std::size_t at = pos_;
  // The byte is checked first because head() would also accept other widths and simple values;
  // after it, the argument holds exactly the 64 bits of the double.
  if (pos_ >= bytes_.size() || static_cast<std::uint8_t>(bytes_[pos_]) != 0xFB)
    return fail("expected a double-precision float", at);
  auto h = VORNELIC_TRY(head());
  return std::bit_cast<double>(h.arg);
}

Result<float, CborError> Reader::f32() {
  const std::size_t at = pos_;
  if (pos_ >= bytes_.size() || static_cast<std::uint8_t>(bytes_[pos_]) != 0xFA)
    return fail("expected a single-precision float", at);
  auto h = VORNELIC_TRY(head());
  return std::bit_cast<float>(static_cast<std::uint32_t>(h.arg));
}

Result<void, CborError> Reader::skip(int depth) {
  const std::size_t at = pos_;
  // Bounds the recursion: an item at depth 31 is still read, one at 32 is refused.
  if (depth >= kMaxDepth) return fail("items nested too deeply", at);
  auto h = VORNELIC_TRY(head());
  switch (h.major) {
    case 0:
    case 1:
    // head() has already taken a float's bits or a simple value's argument.
    case 7: return {};
    case 2:
    case 3: {
      auto body = VORNELIC_TRY(string_body(h.arg));
      if (h.major == 3 && !util::is_valid_utf8(body)) return fail("a text that is not valid UTF-8", at);
      return {};
    }
    case 4:
    case 5: {
      const std::uint64_t items = h.major == 5 ? h.arg * 2 : h.arg;
      // Tests the declared count, not its double, so a map count whose doubling wraps around is
      // still refused before the loop starts.
      if (h.arg > bytes_.size() - pos_) return fail("a container longer than the data", at);
      for (std::uint64_t i = 0; i < items; ++i) VORNELIC_TRY_VOID(skip(depth + 1));
      return {};
    }
    // A tag uses up a level like a container does, so a long chain of tags also ends at the limit.
    default: return skip(depth + 1);  // a tag: skip what it tags
  }
}

}  // namespace vornelic::cbor
