// The tool's gating options: --gate keeps the events inside one gate before
// the run uses them; --gates with --gate-table counts every gate of a file;
// --gates adds a 0/1 membership column per gate to the layout written.
// The gates themselves are the library's (tessel/gating.hpp); this file only
// finds the channels, picks the gate and writes the counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/gating.hpp>
#include <tessel/matrix.hpp>

#include <tessel/fcs.hpp>
#include <tessel/output_file.hpp>

#include "output/pending_outputs.hpp"

namespace tessel_script {

using tessel::FcsData;

// --gate's value: FILE.xml or FILE.xml:ID. The whole text is the file when a
// file of that name exists (or when it holds no ':'); otherwise the text after
// its last ':' is the gate's id.
struct GateChoice {
  std::string path;
  std::string id;  // "" when not given
};
GateChoice split_gate_option(const std::string& text);

// The gate that --gate keeps: the one of id `id`, or the file's only gate when
// no id is given. Throws std::invalid_argument naming the file's gate ids when
// the id is unknown, or when the file has several gates and no id is given.
std::size_t chosen_gate(const tessel::gating::GateFile& file, const std::string& path, const std::string& id);

// The FCS file's own spillover matrix ($SPILLOVER, else SPILL or $SPILL),
// nullopt when it has none. Throws std::invalid_argument naming the keyword
// when its value cannot be read.
std::optional<tessel::cytometry::Spillover> fcs_spillover(const FcsData& data);

// Events a gate file can be applied to: the `wanted` channels of a table whose
// columns are `names` (a name matches exactly, else the one column that
// differs from it only in case), copied to single precision. Channels the
// table lacks are left out and listed in `missing`.
struct GateColumns {
  tessel::FloatMatrix values;
  std::vector<std::string> names;  // as wanted
  std::vector<std::string> missing;
};
template <class T>
GateColumns gather_gate_columns(const tessel::Matrix<T>& table, const std::vector<std::string>& names,
                                const std::vector<std::string>& wanted);

// Column position of `wanted` among `names` by the rule above, nullopt if none.
std::optional<std::size_t> find_column(const std::vector<std::string>& names, const std::string& wanted);

// The gate table: "gate,parent,events,share_of_parent,share_of_file", then one
// row per gate of the file in its order. events counts the events inside the
// gate (and so inside its parents); the shares are fractions of the parent
// gate's events (of all events for a gate without parent) and of all events,
// left empty when what they divide by is 0.
std::string gate_table_text(const tessel::gating::GateFile& file, const tessel::gating::Membership& membership,
                            std::size_t events);
void write_gate_table(const std::string& path, const tessel::gating::GateFile& file,
                      const tessel::gating::Membership& membership, std::size_t events);
void write_gate_table(tessel::OutputFile& out, const tessel::gating::GateFile& file,
                      const tessel::gating::Membership& membership, std::size_t events);

// Names of the membership columns: "gate:<id>" per gate of the file.
std::vector<std::string> membership_column_names(const tessel::gating::GateFile& file);

// `layout` with one column per gate appended, 1 for the events inside it and
// 0 for the others; `rows`, when given, picks the membership rows that the
// layout's rows are (the events a --gate kept).
tessel::FloatMatrix with_membership(const tessel::FloatMatrix& layout, const tessel::gating::Membership& membership,
                                    const std::vector<std::size_t>* rows);

// The gating options through one run. The job calls it at three points: when
// the run starts (the gate files are read and checked, before the events),
// when the events are read (--gate's choice, and the counts of every gate when
// they need no layout channel), when the layout is made (the counts that do,
// and the membership columns), and at its end (the gate table).
class GateStep {
 public:
  // Reads the files of --gate and --gates; the gate table's folder is checked.
  // Does nothing for a run without gating options.
  GateStep(const std::string& gate_option, const std::string& gates_path, const std::string& table_path);

  bool active() const { return filter_ || table_; }

  // The events as read: `values` with columns `names`; `fcs`, for FCS input,
  // gives the file's spillover matrix. `layout_names` are the columns the run
  // will add (empty when it writes no layout), which the gates of --gates may
  // read. Prints what --gate kept on `out`.
  template <class T>
  void on_events(const tessel::Matrix<T>& values, const std::vector<std::string>& names, const FcsData* fcs,
                 const std::vector<std::string>& layout_names, std::ostream& out);

  // The events --gate keeps, in order; nullptr when every event stays.
  const std::vector<std::size_t>* kept() const { return filter_ ? &kept_ : nullptr; }

  // The layout of the kept events is made: the counts of the gates that read
  // its columns.
  void on_layout(const tessel::FloatMatrix& layout, const std::vector<std::string>& layout_names);

  // Writes the gate table into the run's outputs, which put it in place
  // together with everything else the run writes; prints that it is saved.
  void write_outputs(PendingOutputs& outputs, std::ostream& out) const;

  // True when the layout is written with membership columns (--gates).
  bool adds_columns() const { return membership_.has_value(); }

  // What the run writes: the layout, and with --gates one membership column
  // per gate after it.
  tessel::FloatMatrix written_layout(const tessel::FloatMatrix& layout) const;
  std::vector<std::string> written_names(const std::vector<std::string>& layout_names) const;

 private:
  std::optional<tessel::gating::GateFile> filter_, table_;
  GateChoice choice_;
  std::size_t filter_gate_ = 0;
  std::string gates_path_, table_path_;
  std::vector<std::size_t> kept_;
  std::size_t events_ = 0;                       // all events, before --gate
  std::optional<tessel::gating::Membership> membership_;  // --gates over all events
  std::optional<GateColumns> deferred_;          // input channels kept for gates that read the layout
  std::optional<tessel::cytometry::Spillover> spillover_;
};

// ---------------------------------------------------------------- inline

template <class T>
GateColumns gather_gate_columns(const tessel::Matrix<T>& table, const std::vector<std::string>& names,
                                const std::vector<std::string>& wanted) {
  GateColumns out;
  std::vector<std::size_t> from;
  for (const std::string& w : wanted) {
    if (auto c = find_column(names, w)) {
      from.push_back(*c);
      out.names.push_back(w);
    } else {
      out.missing.push_back(w);
    }
  }
  out.values = tessel::FloatMatrix(table.rows(), from.size());
  for (std::size_t r = 0; r < table.rows(); ++r) {
    for (std::size_t k = 0; k < from.size(); ++k) out.values(r, k) = static_cast<float>(table(r, from[k]));
  }
  return out;
}

}  // namespace tessel_script
