// Gate membership over many events: seconds per gate kind and for a whole
// gate file, on one thread and on several, in one run.
//
//   gating_bench [events (default 10000000)] [threads (default 4)]
//
// Events: 30 channels of a seeded mixture (single precision, row-major, as the
// tool hands them over). Gates: a 24-vertex polygon, a 2-D rectangle, a 3-D
// ellipsoid, a quadrant gate of four quadrants, a rectangle on logicle-scaled
// channels, one on channels compensated with a 4 x 4 spillover matrix, and a
// Boolean combination with a parent.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>
#include <tessel/gating.hpp>
#include <tessel/threads.hpp>

namespace {

const char* head =
    "<gating:Gating-ML xmlns:gating=\"http://www.isac-net.org/std/Gating-ML/v2.0/gating\" "
    "xmlns:transforms=\"http://www.isac-net.org/std/Gating-ML/v2.0/transformations\" "
    "xmlns:data-type=\"http://www.isac-net.org/std/Gating-ML/v2.0/datatypes\">";

std::string dim(const std::string& name, const std::string& attributes = "") {
  return "<gating:dimension " + attributes + "><data-type:fcs-dimension data-type:name=\"" + name +
         "\"/></gating:dimension>";
}

std::string polygon() {
  std::string text = "<gating:PolygonGate gating:id=\"polygon\">" + dim("C1") + dim("C2");
  for (int k = 0; k < 24; ++k) {
    const double a = 2 * M_PI * k / 24, r = k % 2 ? 3.0 : 2.0;
    text += "<gating:vertex><gating:coordinate data-type:value=\"" + std::to_string(r * std::cos(a)) +
            "\"/><gating:coordinate data-type:value=\"" + std::to_string(r * std::sin(a)) + "\"/></gating:vertex>";
  }
  return text + "</gating:PolygonGate>";
}

std::string ellipsoid() {
  std::string text = "<gating:EllipsoidGate gating:id=\"ellipsoid\">" + dim("C3") + dim("C4") + dim("C5") +
                     "<gating:mean>";
  for (int k = 0; k < 3; ++k) text += "<gating:coordinate data-type:value=\"0.5\"/>";
  text += "</gating:mean><gating:covarianceMatrix>";
  for (int i = 0; i < 3; ++i) {
    text += "<gating:row>";
    for (int j = 0; j < 3; ++j) text += "<gating:entry data-type:value=\"" + std::string(i == j ? "2" : "0.3") + "\"/>";
    text += "</gating:row>";
  }
  return text + "</gating:covarianceMatrix><gating:distanceSquare data-type:value=\"3\"/></gating:EllipsoidGate>";
}

std::string quadrants() {
  std::string text =
      "<gating:QuadrantGate gating:id=\"Q\"><gating:divider gating:id=\"x\"><data-type:fcs-dimension "
      "data-type:name=\"C6\"/><gating:value>0</gating:value></gating:divider><gating:divider gating:id=\"y\">"
      "<data-type:fcs-dimension data-type:name=\"C7\"/><gating:value>0</gating:value></gating:divider>";
  const char* ids[] = {"q1", "q2", "q3", "q4"};
  for (int q = 0; q < 4; ++q) {
    text += std::string("<gating:Quadrant gating:id=\"") + ids[q] + "\"><gating:position gating:divider_ref=\"x\" "
            "gating:location=\"" + (q % 2 ? "1" : "-1") + "\"/><gating:position gating:divider_ref=\"y\" "
            "gating:location=\"" + (q / 2 ? "1" : "-1") + "\"/></gating:Quadrant>";
  }
  return text + "</gating:QuadrantGate>";
}

std::string file_of(const std::string& which) {
  std::string body;
  if (which == "polygon" || which == "all") body += polygon();
  if (which == "rectangle" || which == "all") {
    body += "<gating:RectangleGate gating:id=\"rectangle\">" + dim("C8", "gating:min=\"-1\" gating:max=\"1\"") +
            dim("C9", "gating:min=\"0\"") + "</gating:RectangleGate>";
  }
  if (which == "ellipsoid" || which == "all") body += ellipsoid();
  if (which == "quadrant" || which == "all") body += quadrants();
  if (which == "logicle" || which == "all") {
    body += "<transforms:transformation transforms:id=\"L\"><transforms:logicle transforms:T=\"262144\" "
            "transforms:W=\"0.5\" transforms:M=\"4.5\" transforms:A=\"0\"/></transforms:transformation>"
            "<gating:RectangleGate gating:id=\"logicle\">" +
            dim("C10", "gating:transformation-ref=\"L\" gating:min=\"0.1\"") +
            dim("C11", "gating:transformation-ref=\"L\" gating:max=\"0.12\"") + "</gating:RectangleGate>";
  }
  if (which == "compensated" || which == "all") {
    body += "<gating:RectangleGate gating:id=\"compensated\">" +
            dim("C12", "gating:compensation-ref=\"FCS\" gating:min=\"0\"") +
            dim("C13", "gating:compensation-ref=\"FCS\" gating:min=\"0\"") + "</gating:RectangleGate>";
  }
  if (which == "all") {
    body += "<gating:BooleanGate gating:id=\"boolean\" gating:parent_id=\"polygon\"><gating:and>"
            "<gating:gateReference gating:ref=\"rectangle\"/><gating:gateReference gating:ref=\"q2\" "
            "gating:use-as-complement=\"true\"/></gating:and></gating:BooleanGate>";
  }
  return head + body + "</gating:Gating-ML>";
}

double seconds_of(const tessel::gating::GateFile& file, const tessel::gating::Events& events, std::size_t& inside) {
  const auto start = std::chrono::steady_clock::now();
  const auto m = file.evaluate(events);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  inside = 0;
  for (auto v : m.inside.front()) inside += v;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t cols = 30;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < cols; ++c) names.push_back(std::string(1, 'C').append(std::to_string(c + 1)));
  std::vector<float> values(n * cols);
  std::mt19937_64 rng(1);
  std::normal_distribution<float> normal(0.0f, 1.5f);
  for (auto& v : values) v = normal(rng);
  tessel::cytometry::Spillover spill{{"C12", "C13", "C14", "C15"}, {}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) spill.values.push_back(i == j ? 1.0 : 0.05 * (i + j + 1));
  }
  tessel::gating::Events events;
  events.values = values;
  events.rows = n;
  events.names = names;
  events.spillover = &spill;
  std::printf("gating_bench: %zu events x %zu channels, 1 thread vs %d threads (seconds, million events/s)\n", n,
              cols, threads);
  for (const char* which : {"polygon", "rectangle", "ellipsoid", "quadrant", "logicle", "compensated", "all"}) {
    const tessel::gating::GateFile file = tessel::gating::GateFile::parse(file_of(which));
    std::size_t in1 = 0, inN = 0;
    tessel::set_num_threads(1);
    const double one = seconds_of(file, events, in1);
    tessel::set_num_threads(threads);
    const double many = seconds_of(file, events, inN);
    std::printf("  %-12s %2zu gates  1 thread %7.3f s (%6.1f M/s)  %d threads %7.3f s (%6.1f M/s)  first gate %zu %s\n",
                which, file.gates().size(), one, n / one / 1e6, threads, many, n / many / 1e6, in1,
                in1 == inN ? "(same)" : "(DIFFERS)");
  }
  return 0;
}
