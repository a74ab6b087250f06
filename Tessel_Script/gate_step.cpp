#include "gate_step.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <stdexcept>

#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>

#include "output/embedding_table.hpp"

namespace tessel_script {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string id_list(const tessel::gating::GateFile& file) {
  std::string text;
  for (const auto& g : file.gates()) text += (text.empty() ? "'" : ", '") + g.id + "'";
  return text;
}

}  // namespace

GateChoice split_gate_option(const std::string& text) {
  struct stat st{};
  const std::size_t colon = text.find_last_of(':');
  if (colon == std::string::npos || ::stat(text.c_str(), &st) == 0) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::size_t chosen_gate(const tessel::gating::GateFile& file, const std::string& path, const std::string& id) {
  if (file.gates().empty()) throw std::invalid_argument("the gate file '" + path + "' holds no gate");
  if (id.empty()) {
    if (file.gates().size() == 1) return 0;
    throw std::invalid_argument("the gate file '" + path + "' holds " + std::to_string(file.gates().size()) +
                                " gates; say which one to keep with --gate " + path + ":ID, ID one of " + id_list(file));
  }
  if (auto g = file.find(id)) return *g;
  throw std::invalid_argument("the gate file '" + path + "' has no gate '" + id + "'; its gates are " + id_list(file));
}

std::optional<tessel::cytometry::Spillover> fcs_spillover(const FcsData& data) {
  for (const char* keyword : {"$SPILLOVER", "SPILL", "$SPILL"}) {
    if (auto value = data.keyword(keyword)) {
      try {
        return tessel::cytometry::parse_spillover(*value);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("the FCS file's spillover keyword ") + keyword + " cannot be read: " +
                                    e.what());
      }
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_column(const std::vector<std::string>& names, const std::string& wanted) {
  std::optional<std::size_t> loose;
  std::size_t loose_count = 0;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == wanted) return k;
    if (same_ignoring_case(names[k], wanted)) {
      loose = k;
      ++loose_count;
    }
  }
  return loose_count == 1 ? loose : std::nullopt;
}

std::string gate_table_text(const tessel::gating::GateFile& file, const tessel::gating::Membership& membership,
                            std::size_t events) {
  const auto& gates = file.gates();
  std::vector<std::size_t> counts(gates.size(), 0);
  for (std::size_t g = 0; g < gates.size(); ++g) {
    for (std::uint8_t in : membership.inside.at(g)) counts[g] += in;
  }
  const auto share = [](std::size_t part, std::size_t whole) {
    return whole == 0 ? std::string() : tessel::format_double(static_cast<double>(part) / static_cast<double>(whole));
  };
  std::string text = "gate,parent,events,share_of_parent,share_of_file\r\n";
  for (std::size_t g = 0; g < gates.size(); ++g) {
    std::size_t parent_events = events;
    if (!gates[g].parent_id.empty()) parent_events = counts[*file.find(gates[g].parent_id)];
    text += csv_field(gates[g].id) + "," + csv_field(gates[g].parent_id) + "," + std::to_string(counts[g]) + "," +
            share(counts[g], parent_events) + "," + share(counts[g], events) + "\r\n";
  }
  return text;
}

void write_gate_table(const std::string& path, const tessel::gating::GateFile& file,
                      const tessel::gating::Membership& membership, std::size_t events) {
  tessel::OutputFile out(path, "the gate table");
  write_gate_table(out, file, membership, events);
  out.commit();
}

void write_gate_table(tessel::OutputFile& out, const tessel::gating::GateFile& file,
                      const tessel::gating::Membership& membership, std::size_t events) {
  out.write(gate_table_text(file, membership, events));
}

std::vector<std::string> membership_column_names(const tessel::gating::GateFile& file) {
  std::vector<std::string> names;
  for (const auto& g : file.gates()) names.push_back("gate:" + g.id);
  return names;
}

tessel::FloatMatrix with_membership(const tessel::FloatMatrix& layout, const tessel::gating::Membership& membership,
                                    const std::vector<std::size_t>* rows) {
  const std::size_t gates = membership.inside.size();
  tessel::FloatMatrix out(layout.rows(), layout.cols() + gates);
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    const std::size_t source = rows != nullptr ? (*rows)[r] : r;
    for (std::size_t k = 0; k < layout.cols(); ++k) out(r, k) = layout(r, k);
    for (std::size_t g = 0; g < gates; ++g) out(r, layout.cols() + g) = membership.inside[g].at(source) ? 1.0f : 0.0f;
  }
  return out;
}

namespace {

std::string channel_names_text(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t k = 0; k < names.size() && k < 40; ++k) text += (k ? ", '" : "'") + names[k] + "'";
  if (names.size() > 40) text += ", ...";
  return text.empty() ? std::string("none") : text;
}

tessel::gating::Events events_of(const GateColumns& columns, const tessel::cytometry::Spillover* spillover) {
  tessel::gating::Events events;
  events.values = std::span<const float>(columns.values.data(), columns.values.size());
  events.rows = columns.values.rows();
  events.names = columns.names;
  events.spillover = spillover;
  return events;
}

}  // namespace

GateStep::GateStep(const std::string& gate_option, const std::string& gates_path, const std::string& table_path)
    : gates_path_(gates_path), table_path_(table_path) {
  if (!table_path_.empty()) tessel::check_output_path(table_path_, "the gate table");
  if (!gate_option.empty()) {
    choice_ = split_gate_option(gate_option);
    filter_.emplace(tessel::gating::GateFile::read(choice_.path));
    filter_gate_ = chosen_gate(*filter_, choice_.path, choice_.id);
  }
  if (!gates_path_.empty()) table_.emplace(tessel::gating::GateFile::read(gates_path_));
}

template <class T>
void GateStep::on_events(const tessel::Matrix<T>& values, const std::vector<std::string>& names, const FcsData* fcs,
                         const std::vector<std::string>& layout_names, std::ostream& out) {
  if (!active()) return;
  events_ = values.rows();
  const std::size_t chosen[] = {filter_gate_};
  const bool spill = (filter_ && filter_->uses_file_spillover(chosen)) || (table_ && table_->uses_file_spillover());
  if (spill && fcs != nullptr) spillover_ = fcs_spillover(*fcs);
  const tessel::cytometry::Spillover* spillover = spillover_ ? &*spillover_ : nullptr;
  const char* kind = fcs != nullptr ? "the FCS file" : "the event table";

  if (table_) {
    GateColumns columns = gather_gate_columns(values, names, table_->channels({}, spillover));
    std::vector<std::string> lacking;
    for (const std::string& m : columns.missing) {
      if (std::find(layout_names.begin(), layout_names.end(), m) == layout_names.end()) lacking.push_back(m);
    }
    if (!lacking.empty()) {
      throw std::invalid_argument("the gates of '" + gates_path_ + "' read the channel '" + lacking.front() + "', which " +
                                  kind + " does not have (its channels: " + channel_names_text(names) + ")");
    }
    if (columns.missing.empty()) {
      membership_ = table_->evaluate(events_of(columns, spillover));
    } else if (filter_) {
      throw std::invalid_argument("the gates of '" + gates_path_ + "' read the layout's channel '" +
                                  columns.missing.front() + "', which exists only for the events --gate keeps; " +
                                  "count them in a run without --gate");
    } else {
      deferred_ = std::move(columns);
    }
  }

  if (filter_) {
    const GateColumns columns = gather_gate_columns(values, names, filter_->channels(chosen, spillover));
    if (!columns.missing.empty()) {
      throw std::invalid_argument("gate '" + filter_->gates()[filter_gate_].id + "' of '" + choice_.path +
                                  "' reads the channel '" + columns.missing.front() + "', which " + kind +
                                  " does not have (its channels: " + channel_names_text(names) + ")");
    }
    const tessel::gating::Membership inside = filter_->evaluate(events_of(columns, spillover), chosen);
    const std::vector<std::uint8_t>& in = inside.inside[filter_gate_];
    for (std::size_t r = 0; r < in.size(); ++r) {
      if (in[r]) kept_.push_back(r);
    }
    const std::string& id = filter_->gates()[filter_gate_].id;
    out << "Gate '" << id << "' keeps " << kept_.size() << " of " << events_ << " events" << std::endl;
    if (kept_.empty()) {
      throw std::invalid_argument("no event of " + std::string(kind) + " is inside gate '" + id + "' of '" +
                                  choice_.path + "'; there is nothing to embed");
    }
  }
}

template void GateStep::on_events(const tessel::Matrix<float>&, const std::vector<std::string>&, const FcsData*,
                                  const std::vector<std::string>&, std::ostream&);
template void GateStep::on_events(const tessel::Matrix<double>&, const std::vector<std::string>&, const FcsData*,
                                  const std::vector<std::string>&, std::ostream&);

void GateStep::on_layout(const tessel::FloatMatrix& layout, const std::vector<std::string>& layout_names) {
  if (!deferred_) return;
  // Every event has its layout row here (no --gate): the input channels the
  // gates read, then the layout's columns.
  GateColumns& columns = *deferred_;
  GateColumns both;
  both.names = columns.names;
  both.names.insert(both.names.end(), layout_names.begin(), layout_names.end());
  both.values = tessel::FloatMatrix(layout.rows(), both.names.size());
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    for (std::size_t k = 0; k < columns.names.size(); ++k) both.values(r, k) = columns.values(r, k);
    for (std::size_t k = 0; k < layout.cols(); ++k) both.values(r, columns.names.size() + k) = layout(r, k);
  }
  deferred_.reset();
  membership_ = table_->evaluate(events_of(both, spillover_ ? &*spillover_ : nullptr));
}

void GateStep::write_outputs(PendingOutputs& outputs, std::ostream& out) const {
  if (table_path_.empty() || !membership_) return;
  write_gate_table(outputs.open(table_path_, "the gate table"), *table_, *membership_, events_);
  out << "Saved gate table " << table_path_ << std::endl;
}

tessel::FloatMatrix GateStep::written_layout(const tessel::FloatMatrix& layout) const {
  if (!membership_) return layout;
  return with_membership(layout, *membership_, kept());
}

std::vector<std::string> GateStep::written_names(const std::vector<std::string>& layout_names) const {
  std::vector<std::string> names = layout_names;
  if (membership_) {
    for (std::string& n : membership_column_names(*table_)) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace tessel_script
