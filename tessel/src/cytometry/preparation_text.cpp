// The preparation record as text, for model files.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <tessel/number_text.hpp>
#include <tessel/preparation.hpp>

namespace tessel::cytometry {
namespace {

constexpr std::string_view kHeader = "tessel-preparation 1";

std::string escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view s, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) throw std::invalid_argument("preparation record line " + std::to_string(line) + ": a lone '\\'");
    out += s[i] == 'n' ? '\n' : s[i] == 'r' ? '\r' : s[i];
  }
  return out;
}

std::string number(double v) { return format_double(v); }

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0, number_ = 0;
};

[[noreturn]] void bad(std::size_t line, const std::string& what) {
  throw std::invalid_argument("preparation record line " + std::to_string(line) + ": " + what);
}

std::vector<double> numbers(std::string_view text, std::size_t line) {
  std::vector<double> out;
  const std::string t(text);
  const char* p = t.c_str();
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || (*end && *end != ' ') || !std::isfinite(v)) bad(line, "\"" + t + "\" holds a value that is not a finite number");
    out.push_back(v);
    p = end;
  }
  return out;
}

}  // namespace

std::string preparation_to_text(const Preparation& p) {
  std::string out(kHeader);
  const auto put = [&out](std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
  };
  const auto put_number = [&put](double v) { put(" ", number(v)); };
  put("\n");
  for (std::size_t k = 0; k < p.channels.size(); ++k) {
    put("channel ", escaped(p.channels[k]));
    put("\nscale ", scale_name(k < p.scales.size() ? p.scales[k].kind : ScaleKind::linear));
    const ChannelScale s = k < p.scales.size() ? p.scales[k] : ChannelScale{};
    if (s.kind == ScaleKind::arcsinh) put_number(s.cofactor);
    if (s.kind == ScaleKind::logicle) {
      for (const double v : {s.logicle.T, s.logicle.W, s.logicle.M, s.logicle.A}) put_number(v);
      put(s.W_estimated ? " estimated" : " given");
    }
    put("\n");
  }
  if (p.spillover) {
    put("spillover ", escaped(p.spillover_source));
    put("\n");
    for (const auto& ch : p.spillover->channels) {
      put("spill_channel ", escaped(ch));
      put("\n");
    }
    const std::size_t n = p.spillover->channels.size();
    for (std::size_t i = 0; i < n; ++i) {
      put("spill_row");
      for (std::size_t j = 0; j < n && i * n + j < p.spillover->values.size(); ++j) put_number(p.spillover->values[i * n + j]);
      put("\n");
    }
  }
  return out;
}

Preparation preparation_from_text(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line) || line != kHeader) bad(1, "expected \"" + std::string(kHeader) + "\"");
  Preparation p;
  std::size_t rows = 0;
  while (lines.next(line)) {
    const std::size_t at = lines.number();
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "channel") {
      p.channels.push_back(unescaped(rest, at));
    } else if (key == "scale") {
      if (p.scales.size() + 1 != p.channels.size()) bad(at, "a scale without its channel");
      const std::size_t sp = rest.find(' ');
      ChannelScale s;
      s.kind = parse_scale_kind(rest.substr(0, sp));
      std::string_view params = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      std::string_view how;
      if (s.kind == ScaleKind::logicle) {
        const std::size_t last = params.rfind(' ');
        how = last == std::string_view::npos ? params : params.substr(last + 1);
        params = last == std::string_view::npos ? std::string_view() : params.substr(0, last);
      }
      const auto v = numbers(params, at);
      if (s.kind == ScaleKind::arcsinh) {
        if (v.size() != 1 || !(v[0] > 0)) bad(at, "an arcsinh scale needs one cofactor above 0");
        s.cofactor = v[0];
      } else if (s.kind == ScaleKind::logicle) {
        if (v.size() != 4 || (how != "estimated" && how != "given")) bad(at, "a logicle scale needs T W M A and how W was found");
        s.logicle = {v[0], v[1], v[2], v[3]};
        s.W_estimated = how == "estimated";
        check_logicle_params(s.logicle, "preparation record line " + std::to_string(at));
      } else if (!v.empty()) {
        bad(at, "a linear scale has no parameters");
      }
      p.scales.push_back(s);
    } else if (key == "spillover") {
      if (p.spillover) bad(at, "a second spillover matrix");
      p.spillover.emplace();
      p.spillover_source = unescaped(rest, at);
    } else if (key == "spill_channel") {
      if (!p.spillover || rows) bad(at, "a matrix channel out of place");
      p.spillover->channels.push_back(unescaped(rest, at));
    } else if (key == "spill_row") {
      if (!p.spillover) bad(at, "a matrix row without a matrix");
      const auto v = numbers(rest, at);
      if (v.size() != p.spillover->channels.size() || ++rows > p.spillover->channels.size()) {
        bad(at, "the spillover matrix is not square");
      }
      p.spillover->values.insert(p.spillover->values.end(), v.begin(), v.end());
    } else {
      bad(at, "unknown item \"" + std::string(key) + "\"");
    }
  }
  if (p.scales.size() != p.channels.size()) bad(lines.number(), "a channel without its scale");
  if (p.spillover && rows != p.spillover->channels.size()) bad(lines.number(), "the spillover matrix is not square");
  return p;
}

}  // namespace tessel::cytometry
