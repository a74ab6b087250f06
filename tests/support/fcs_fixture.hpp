// Small FCS files built in code for the reader's tests, the fuzz corpus and
// the benchmark: every keyword and byte under the test's control, so a case
// can bend exactly one rule of the format.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessel_fixture {

struct FcsChannel {
  FcsChannel(std::string name_, unsigned bits_ = 32, std::string range_ = "1024", std::string marker_ = "",
             std::string amplification_ = "0,0")
      : name(std::move(name_)), bits(bits_), range(std::move(range_)), marker(std::move(marker_)),
        amplification(std::move(amplification_)) {}
  std::string name;
  unsigned bits = 32;          // $PnB
  std::string range = "1024";  // $PnR
  std::string marker;          // $PnS, none when empty
  std::string amplification = "0,0";  // $PnE
  std::string datatype;        // $PnDATATYPE (FCS 3.2), none when empty: the file's $DATATYPE
};

struct FcsFile {
  std::string version = "FCS3.1";
  std::string datatype = "F";
  bool little_endian = true;
  std::vector<FcsChannel> channels;
  // Event rows; I data takes each value's low $PnB bits as written.
  std::vector<std::vector<double>> events;
  char delimiter = '/';
  bool final_delimiter = true;
  bool header_data_offsets = true;  // false: HEADER gives 0 for DATA, as large files do
  bool text_data_offsets = true;    // false: no $BEGINDATA/$ENDDATA in TEXT
  bool lower_case_keywords = false;
  std::size_t gap_after_text = 0;   // spare bytes between TEXT and DATA
  std::uint64_t data_at = 0;        // when not 0, DATA starts at this byte (a sparse file; bytes() cannot hold it)
  std::string data_tail;            // spare bytes after the events, inside DATA
  std::set<std::string> omit;       // keywords left out
  std::map<std::string, std::string> replace;          // keyword -> value written instead
  std::vector<std::pair<std::string, std::string>> extra;  // more keywords, at the end

  static void put(std::string& out, std::uint64_t raw, unsigned bytes, bool little) {
    for (unsigned k = 0; k < bytes; ++k) {
      const unsigned shift = 8 * (little ? k : bytes - 1 - k);
      out += static_cast<char>((raw >> shift) & 0xff);
    }
  }

  std::string data_bytes() const {
    std::string out;
    for (const auto& event : events) {
      for (std::size_t c = 0; c < channels.size(); ++c) {
        const double v = event.at(c);
        const std::string& type = channels[c].datatype.empty() ? datatype : channels[c].datatype;
        if (type == "F") {
          const float f = static_cast<float>(v);
          std::uint32_t raw;
          std::memcpy(&raw, &f, 4);
          put(out, raw, 4, little_endian);
        } else if (type == "D") {
          std::uint64_t raw;
          std::memcpy(&raw, &v, 8);
          put(out, raw, 8, little_endian);
        } else {
          put(out, static_cast<std::uint64_t>(v), channels[c].bits / 8, little_endian);
        }
      }
    }
    return out + data_tail;
  }

  std::string text_bytes(std::uint64_t data_begin, std::uint64_t data_end) const {
    std::vector<std::pair<std::string, std::string>> k = {
        {"$BEGINANALYSIS", "0"}, {"$ENDANALYSIS", "0"}, {"$BEGINSTEXT", "0"}, {"$ENDSTEXT", "0"},
        {"$BYTEORD", little_endian ? "1,2,3,4" : "4,3,2,1"},
        {"$DATATYPE", datatype}, {"$MODE", "L"}, {"$NEXTDATA", "0"},
        {"$PAR", std::to_string(channels.size())}, {"$TOT", std::to_string(events.size())}};
    if (text_data_offsets) {
      k.push_back({"$BEGINDATA", std::to_string(data_begin)});
      k.push_back({"$ENDDATA", std::to_string(data_end)});
    }
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const std::string p = "$P" + std::to_string(c + 1);
      k.push_back({p + "N", channels[c].name});
      k.push_back({p + "B", std::to_string(channels[c].bits)});
      k.push_back({p + "R", channels[c].range});
      k.push_back({p + "E", channels[c].amplification});
      if (!channels[c].marker.empty()) k.push_back({p + "S", channels[c].marker});
      if (!channels[c].datatype.empty()) k.push_back({p + "DATATYPE", channels[c].datatype});
    }
    for (const auto& e : extra) k.push_back(e);
    std::string text(1, delimiter);
    const auto append = [&](const std::string& token) {
      for (char ch : token) {
        text += ch;
        if (ch == delimiter) text += ch;
      }
      text += delimiter;
    };
    for (auto& [name, value] : k) {
      if (omit.count(name)) continue;
      auto r = replace.find(name);
      std::string written = name;
      if (lower_case_keywords) {
        for (char& ch : written) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      append(written);
      append(r == replace.end() ? value : r->second);
    }
    if (!final_delimiter) text.pop_back();
    return text;
  }

  static std::string field(std::uint64_t v) {
    char f[16];
    std::snprintf(f, sizeof f, "%8llu", static_cast<unsigned long long>(v));
    return f;
  }

  // HEADER and TEXT, where DATA starts, and DATA.
  struct Parts {
    std::string head;
    std::uint64_t data_begin = 0;
    std::string data;
  };

  Parts parts() const {
    Parts p;
    p.data = data_bytes();
    std::string text;
    std::uint64_t data_begin = data_at;
    // Offsets are part of TEXT: repeat until its length settles.
    for (int round = 0; round < 6; ++round) {
      text = text_bytes(data_begin, data_begin + p.data.size() - 1);
      if (data_at) break;
      const std::uint64_t next = 58 + text.size() + gap_after_text;
      if (next == data_begin) break;
      data_begin = next;
    }
    const std::uint64_t data_end = data_begin + p.data.size() - 1;
    // Offsets past 8 digits are 0 in the HEADER, as writers of large files give them.
    const bool in_header = header_data_offsets && data_end <= 99999999;
    p.head = version + "    " + field(58) + field(58 + text.size() - 1) + field(in_header ? data_begin : 0) +
             field(in_header ? data_end : 0) + field(0) + field(0);
    p.head += text;
    p.data_begin = data_begin;
    return p;
  }

  std::string bytes() const {
    const Parts p = parts();
    std::string out = p.head;
    out += std::string(p.data_begin - out.size(), ' ');
    out += p.data;
    return out;
  }
};

// Two float channels (the second with a marker) and a Time channel, 3 events.
inline FcsFile small_float_file() {
  FcsFile f;
  f.channels = {{"FSC-A", 32, "262144", ""}, {"CD3", 32, "262144", "CD3 BV421"}, {"Time", 32, "1024", ""}};
  f.events = {{1.5, -2.25, 0}, {1e6, 3.0e-3, 1}, {-0.0, 123456.789, 2}};
  return f;
}

}  // namespace tessel_fixture
