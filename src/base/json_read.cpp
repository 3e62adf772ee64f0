// The JSON reader: ReadObject and the key matching it uses.
#include "base/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace zud::json {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of a JSON value's type, for error texts, chosen by its first byte.
std::string_view kindName(char first) {
  switch (first) {
    case '"':
      return "text";
    case '{':
      return "objekt";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "wahrheitswert";
    case 'n':
      return "null";
    default:
      return "zahl";
  }
}

// A reader over the whole input. Values under unknown keys are checked for
// syntax but not kept; nesting is walked with an explicit stack so that deep input cannot
// exhaust the call stack. A type mismatch is remembered and reported only when the rest of the
// input is well-formed, so that a syntax error always wins.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Status readRecord(std::span<const Slot> slots) {
    skipSpace();
    if (atEnd()) return Fail(endError());
    if (peek() == '{') {
      if (!readObject(slots)) return Fail(*syntax_);
    } else {
      const char first = peek();
      if (!skipValue()) return Fail(*syntax_);
      if (first != 'n') {
        typeMismatch(Format("objekt erwartet, %s gefunden", kindName(first)));
      }
    }
    skipSpace();
    if (!atEnd()) {
      return Fail(
          Format("ungültiges zeichen %q nach dem json-wert an position %d", charAt(pos_), pos_));
    }
    if (type_) return Fail(*type_);
    return {};
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }

  // The character at pos (a whole UTF-8 sequence when it is one) for error texts.
  std::string_view charAt(std::size_t pos) const {
    const auto r = unicode::Decode(s_, pos);
    return s_.substr(pos, r.size);
  }

  static std::string endError() { return "json endet unerwartet"; }

  bool syntaxError(std::string text) {
    if (!syntax_) syntax_ = std::move(text);
    return false;
  }
  bool unexpected() {
    if (atEnd()) return syntaxError(endError());
    return syntaxError(Format("ungültiges zeichen %q in json an position %d", charAt(pos_), pos_));
  }
  void typeMismatch(std::string text) {
    if (!type_) type_ = std::move(text);
  }

  bool expect(char c) {
    skipSpace();
    if (atEnd() || peek() != c) return unexpected();
    ++pos_;
    return true;
  }

  bool readObject(std::span<const Slot> slots) {
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return unexpected();
      key.clear();
      if (!readString(&key)) return false;
      if (!expect(':')) return false;
      skipSpace();
      if (atEnd()) return unexpected();
      const Slot* slot = findSlot(slots, key);
      if (!(slot ? readField(*slot) : skipValue())) return false;
      skipSpace();
      if (atEnd()) return unexpected();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return unexpected();
    }
  }

  static const Slot* findSlot(std::span<const Slot> slots, std::string_view key) {
    for (const auto& slot : slots) {
      if (slot.key == key) return &slot;
    }
    for (const auto& slot : slots) {
      if (KeyMatches(key, slot.key)) return &slot;
    }
    return nullptr;
  }

  // Reads the value at pos_ into the slot's field; null keeps the field as it is.
  bool readField(const Slot& slot) {
    const char first = peek();
    if (first == 'n') return readLiteral("null");
    const auto mismatch = [&](std::string_view wanted) {
      if (!skipValue()) return false;
      typeMismatch(Format("feld %q: %s erwartet, %s gefunden", slot.key, wanted, kindName(first)));
      return true;
    };
    if (auto* text = std::get_if<std::string*>(&slot.target)) {
      if (first != '"') return mismatch("text");
      std::string value;
      if (!readString(&value)) return false;
      **text = std::move(value);
      return true;
    }
    if (auto* flag = std::get_if<bool*>(&slot.target)) {
      if (first == 't') {
        if (!readLiteral("true")) return false;
        **flag = true;
        return true;
      }
      if (first == 'f') {
        if (!readLiteral("false")) return false;
        **flag = false;
        return true;
      }
      return mismatch("wahrheitswert");
    }
    auto* integer = std::get<std::int64_t*>(slot.target);
    if (first != '-' && !isDigit(first)) return mismatch("ganze zahl");
    const std::size_t start = pos_;
    bool whole = false;
    if (!readNumber(whole)) return false;
    const std::string_view number = s_.substr(start, pos_ - start);
    std::optional<std::int64_t> value;
    if (whole) value = toInt64(number);
    if (!value) {
      typeMismatch(
          Format("feld %q: ganze zahl im 64-bit-bereich erwartet, %s gefunden", slot.key, number));
      return true;
    }
    *integer = *value;
    return true;
  }

  // The digits of a number without fraction or exponent, or nothing when out of range.
  static std::optional<std::int64_t> toInt64(std::string_view number) {
    const bool negative = number.front() == '-';
    if (negative) number.remove_prefix(1);
    // Accumulate as a negative value: its range is one larger than the positive one.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : number) {
      const int d = c - '0';
      if (value < kMin / 10 || value * 10 < kMin + d) return std::nullopt;
      value = value * 10 - d;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
  }

  bool readLiteral(std::string_view word) {
    for (char c : word) {
      if (atEnd() || peek() != c) return unexpected();
      ++pos_;
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; whole tells whether it had neither
  // fraction nor exponent.
  bool readNumber(bool& whole) {
    whole = true;
    if (peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return unexpected();
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      whole = false;
      ++pos_;
      if (atEnd() || !isDigit(peek())) return unexpected();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return unexpected();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    return true;
  }

  // Four hexadecimal digits at pos_, or -1.
  int readHex4() {
    if (s_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexValue(s_[pos_ + i]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    return v;
  }

  // Reads the string starting at the quote at pos_. With out set, its text is appended there:
  // escapes resolved, invalid UTF-8 bytes and unpaired surrogates as U+FFFD.
  bool readString(std::string* out) {
    ++pos_;  // opening quote
    std::size_t runStart = pos_;
    const auto flush = [&] {
      if (out) out->append(s_.substr(runStart, pos_ - runStart));
    };
    for (;;) {
      if (atEnd()) return unexpected();
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c == '\\') {
        flush();
        if (!readEscape(out)) return false;
        runStart = pos_;
        continue;
      }
      if (c < 0x20) return unexpected();  // control characters must be escaped
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const auto r = unicode::Decode(s_, pos_);
      if (r.valid || !out) {
        pos_ += r.size;
        continue;
      }
      flush();
      out->append(kReplacementUtf8);
      runStart = ++pos_;
    }
  }

  bool readEscape(std::string* out) {
    ++pos_;  // backslash
    if (atEnd()) return unexpected();
    const char c = peek();
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return unexpected();
    }
    ++pos_;
    if (c != 'u') {
      if (out) *out += plain;
      return true;
    }
    const int u1 = readHex4();
    if (u1 < 0) return badEscape();
    pos_ += 4;
    char32_t code = static_cast<char32_t>(u1);
    if (u1 >= 0xD800 && u1 < 0xE000) {
      // A high surrogate followed by an escaped low one makes a pair; anything else is an
      // unpaired surrogate, and whatever follows is read on its own.
      code = unicode::kReplacement;
      if (u1 < 0xDC00 && s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        pos_ += 2;
        const int u2 = readHex4();
        if (u2 >= 0xDC00 && u2 < 0xE000) {
          pos_ += 4;
          code = 0x10000 + ((static_cast<char32_t>(u1) - 0xD800) << 10) +
                 (static_cast<char32_t>(u2) - 0xDC00);
        } else {
          pos_ -= 2;
        }
      }
    }
    if (out) appendUtf8(*out, code);
    return true;
  }

  bool badEscape() {
    return syntaxError(Format("ungültige escape-sequenz in json an position %d", pos_ - 2));
  }

  // Checks the syntax of the value at pos_ and steps over it.
  bool skipValue() {
    std::vector<char> open;  // '{' or '[' of each enclosing container
    for (;;) {
      skipSpace();
      if (atEnd()) return unexpected();
      // One value.
      const char c = peek();
      bool whole = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{' && !readKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!readString(nullptr)) return false;
      } else if (c == 't') {
        if (!readLiteral("true")) return false;
      } else if (c == 'f') {
        if (!readLiteral("false")) return false;
      } else if (c == 'n') {
        if (!readLiteral("null")) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!readNumber(whole)) return false;
      } else {
        return unexpected();
      }
      // After a value: close containers or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return unexpected();
        const char close = open.back() == '{' ? '}' : ']';
        if (peek() == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return unexpected();
        ++pos_;
        if (open.back() == '{' && !readKey()) return false;
        break;
      }
    }
  }

  // A member's key and colon inside a skipped object.
  bool readKey() {
    skipSpace();
    if (atEnd() || peek() != '"') return unexpected();
    if (!readString(nullptr)) return false;
    return expect(':');
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<std::string> syntax_;
  std::optional<std::string> type_;
};

}  // namespace

bool KeyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // name is one of our own ASCII keys; key may hold any UTF-8.
  std::size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    const auto r = unicode::Decode(key, k);
    char32_t got = r.valid ? r.code : 0xFFFFFFFF;
    // The only non-ASCII characters whose case partners are ASCII letters.
    if (got == 0x212A) got = 'k';  // KELVIN SIGN
    if (got == 0x017F) got = 's';  // LATIN SMALL LETTER LONG S
    if (got >= 'A' && got <= 'Z') got += 'a' - 'A';
    char32_t w = static_cast<unsigned char>(want);
    if (w >= 'A' && w <= 'Z') w += 'a' - 'A';
    const bool letter = w >= 'a' && w <= 'z';
    // A non-letter must be the very same byte; KELVIN SIGN and LONG S only stand for letters.
    if (letter ? got != w : (r.size != 1 || key[k] != want)) return false;
    k += r.size;
  }
  return k == key.size();
}
Status ReadObject(std::string_view text, std::span<const Slot> slots) {
  return Reader(text).readRecord(slots);
}
}  // namespace zud::json
