#include "base/format.hpp"

#include <optional>

#include "base/quote.hpp"

namespace zud {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The type name written into a bad-verb marker such as %!d(string=abc).
std::string_view typeName(const FormatArg::Value& v) {
  return std::visit(
      Overloaded{[](std::string_view) { return std::string_view("string"); },
                 [](std::int64_t) { return std::string_view("int"); },
                 [](bool) { return std::string_view("bool"); },
                 [](const Error*) { return std::string_view("error"); },
                 [](const std::vector<std::string>*) { return std::string_view("[]string"); }},
      v);
}

void appendPlain(std::string& out, const FormatArg::Value& v) {
  std::visit(Overloaded{[&](std::string_view s) { out += s; },
                        [&](std::int64_t i) { out += std::to_string(i); },
                        [&](bool b) { out += b ? "true" : "false"; },
                        [&](const Error* e) { out += e->text(); },
                        [&](const std::vector<std::string>* list) {
                          out += '[';
                          for (std::size_t i = 0; i < list->size(); ++i) {
                            if (i > 0) out += ' ';
                            out += (*list)[i];
                          }
                          out += ']';
                        }},
             v);
}

void appendQuoted(std::string& out, const FormatArg::Value& v) {
  std::visit(Overloaded{[&](std::string_view s) { out += Quote(s); },
                        [&](std::int64_t i) { out += Quote(std::to_string(i)); },
                        [&](bool b) { out += b ? "true" : "false"; },
                        [&](const Error* e) { out += Quote(e->text()); },
                        [&](const std::vector<std::string>* list) {
                          out += '[';
                          for (std::size_t i = 0; i < list->size(); ++i) {
                            if (i > 0) out += ' ';
                            out += Quote((*list)[i]);
                          }
                          out += ']';
                        }},
             v);
}

void appendBadVerb(std::string& out, char verb, const FormatArg::Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += typeName(v);
  out += '=';
  appendPlain(out, v);
  out += ')';
}

// Formats; sets *cause to the first error consumed by a %w when cause is not null.
std::string formatList(std::string_view format, std::span<const FormatArg> args,
                       std::optional<Error>* cause) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg::Value& v = args[next++].value();
    switch (verb) {
      case 's':
      case 'v':
        appendPlain(out, v);
        break;
      case 'q':
        appendQuoted(out, v);
        break;
      case 'd':
        if (std::holds_alternative<std::int64_t>(v)) {
          appendPlain(out, v);
        } else {
          appendBadVerb(out, verb, v);
        }
        break;
      case 'w':
        if (const auto* e = std::get_if<const Error*>(&v)) {
          out += (*e)->text();
          if (cause != nullptr && !cause->has_value()) cause->emplace(**e);
        } else {
          appendBadVerb(out, verb, v);
        }
        break;
      default:
        appendBadVerb(out, verb, v);
    }
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const FormatArg> args) {
  return formatList(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::span<const FormatArg> args) {
  std::optional<Error> cause;
  std::string text = formatList(format, args, &cause);
  if (cause) return Error(std::move(text), std::move(*cause));
  return Error(std::move(text));
}

}  // namespace zud
