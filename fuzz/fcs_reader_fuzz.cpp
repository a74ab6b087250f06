// Bytes -> FCS data set or a clean error, read both at offsets and front to
// back; a file that reads must be internally consistent and read the same
// both ways, and its keywords, framed as the writer frames them, must read
// back as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <tessel/fcs.hpp>
#include <tessel/text.hpp>

#include "fcs/fcs_frame.hpp"
#include "fcs/fcs_text.hpp"

#include <tessel/fcs.hpp>
#include <tessel/text.hpp>

namespace {

class Chunks : public tessel::ByteSource {
 public:
  explicit Chunks(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* destination, std::size_t n) override {
    n = std::min({n, std::size_t{13}, bytes_.size() - at_});
    std::memcpy(destination, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

bool same(double a, double b) { return a == b || (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool read_at_offsets = false;
  tessel::FcsData first;
  try {
    first = tessel::read_fcs_bytes(bytes);
    read_at_offsets = true;
    if (first.events == 0 || first.channels() == 0) __builtin_trap();
    if (first.markers.size() != first.channels()) __builtin_trap();
    const std::size_t cells = first.double_precision ? first.double_values.size() : first.float_values.size();
    if (cells != first.events * first.channels()) __builtin_trap();
    // The writer's TEXT for these keywords (any bytes in them) reads back the same.
    std::vector<tessel::FcsKeyword> keywords = {{"$BEGINDATA", ""}, {"$ENDDATA", ""}};
    for (const auto& k : first.keywords) {
      const std::string key = tessel::upper(tessel::trimmed(k.name, tessel::fcs::blanks));
      if (key != "$BEGINDATA" && key != "$ENDDATA") keywords.push_back(k);
    }
    try {
      const tessel::fcs::Frame frame = tessel::fcs::frame_data_set(keywords, 1 + first.events);
      const tessel::fcs::Text text = tessel::fcs::parse_text(frame.text, 58);
      if (text.keywords.size() != keywords.size()) __builtin_trap();
      for (std::size_t k = 2; k < keywords.size(); ++k) {
        const std::string& written = keywords[k].value.empty() ? std::string(" ") : keywords[k].value;
        if (text.keywords[k].name != keywords[k].name || text.keywords[k].value != written) __builtin_trap();
      }
    } catch (const std::invalid_argument&) {
      // Every delimiter byte taken, or a TEXT too long for the HEADER: refused, not garbled.
    }
  } catch (const std::invalid_argument&) {
  }
  // Without a size the reader cannot refuse early, only at the file's end.
  Chunks source(bytes);
  try {
    const auto second = tessel::read_fcs(source);
    if (read_at_offsets) {
      if (second.events != first.events || second.channels() != first.channels()) __builtin_trap();
      for (std::size_t r = 0; r < first.events; ++r) {
        for (std::size_t c = 0; c < first.channels(); ++c) {
          if (!same(first.value(r, c), second.value(r, c))) __builtin_trap();
        }
      }
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
