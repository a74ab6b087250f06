#include "job.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <tessel/number_text.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

#include "embedding_table.hpp"
#include "event_table.hpp"

namespace tessel_script {

void shift_to_one(tessel::FloatMatrix& layout) {
  for (std::size_t k = 0; k < layout.cols(); ++k) {
    float smallest = 0.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) {
      float v = layout(r, k);
      if (r == 0 || std::isnan(v) || v < smallest) smallest = v;
      if (std::isnan(smallest)) break;
    }
    const float shift = smallest - 1.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) layout(r, k) = layout(r, k) - shift;
  }
}

void run_job(const Settings& settings, std::ostream& out, std::string& stage) {
  bool sequencing = settings.layout == Layout::sequencing;
  // A table that cannot be written should not cost the user a whole embedding first.
  stage = "while checking the output path";
  check_output_path(settings.outfiles_path);
  stage = "while reading the event table";
  out << "Start reading CSV in chunks" << std::endl;
  ReadOptions read_options;
  read_options.layout = settings.layout;
  EventTable table = read_event_table(settings.input_path, read_options);
  if (table.measurements.cols() == 0) {
    throw std::invalid_argument("the event table has only its identifier column; there is nothing to embed");
  }

  if (!sequencing) {
    out << "Start reading CSV file for Halvix Tessel" << std::endl;
    out << "Array read it dimensions:  (" << table.rows << ", " << table.columns << ")" << std::endl;
  }
  stage = "while embedding";
  out << "Start embedding" << std::endl;
  if (settings.threads) tessel::set_num_threads(*settings.threads);
  tessel::Params params;
  params.n_dims = settings.n_dim;
  params.n_neighbors = settings.n_neighbor;
  params.MN_ratio = settings.mn_ratio;
  params.FP_ratio = settings.fp_ratio;
  params.apply_pca = true;
  params.verbose = false;
  params.random_state = settings.seed;
  tessel::Tessel estimator(params);
  // The library turns a ratio into a pair count by rounding; refuse what cannot round.
  if (!std::isfinite(settings.mn_ratio)) {
    throw std::invalid_argument("The MN ratio must be a finite number, not " + tessel::format_double(settings.mn_ratio));
  }
  if (!std::isfinite(settings.fp_ratio)) {
    throw std::invalid_argument("The FP ratio must be a finite number, not " + tessel::format_double(settings.fp_ratio));
  }
  tessel::FloatMatrix layout = estimator.embed(table.measurements, tessel::Init(std::string("pca")));
  table.measurements = tessel::FloatMatrix();
  out << "Finished Tessel embedding" << std::endl;

  shift_to_one(layout);
  std::vector<std::string> names = embedding_column_names(settings.n_dim, settings.runID);
  out << printed_name_list(names) << std::endl;
  stage = "while writing the embedding table";
  write_embedding_table(settings.outfiles_path, settings.layout, names, table.identifiers, layout);
  out << (sequencing ? "Saved Tessel file" : "Saved Tessel files") << std::endl;
}

}  // namespace tessel_script
