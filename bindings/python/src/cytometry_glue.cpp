// Python glue of the cytometry primitives (tessel.transforms): float32 arrays
// in and out, the library's functions in between, so that every value equals
// what the command-line tool computes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/cytometry.hpp>

namespace py = pybind11;
namespace cy = tessel::cytometry;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The same shape as x, its values mapped by f(in, out) without the GIL.
template <class F>
FloatArray map_array(const FloatArray& x, F&& f) {
  FloatArray out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const auto n = static_cast<std::size_t>(x.size());
  const float* in = x.data();
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    f(std::span<const float>(in, n), std::span<float>(dst, n));
  }
  return out;
}

}  // namespace

void add_cytometry(py::module_& m) {
  m.def("logicle", [](const FloatArray& x, double T, double W, double M, double A) {
    const cy::LogicleParams p{T, W, M, A};
    cy::check_logicle_params(p);
    return map_array(x, [&](auto in, auto out) { cy::logicle(in, out, p); });
  }, py::arg("x"), py::arg("T"), py::arg("W"), py::arg("M"), py::arg("A"));
  m.def("logicle_inverse", [](const FloatArray& y, double T, double W, double M, double A) {
    const cy::LogicleParams p{T, W, M, A};
    cy::check_logicle_params(p);
    return map_array(y, [&](auto in, auto out) { cy::logicle_inverse(in, out, p); });
  }, py::arg("y"), py::arg("T"), py::arg("W"), py::arg("M"), py::arg("A"));
  m.def("arcsinh", [](const FloatArray& x, double cofactor) {
    cy::arcsinh(0.0, cofactor);  // refuses a bad cofactor before any work
    return map_array(x, [&](auto in, auto out) { cy::arcsinh(in, out, cofactor); });
  }, py::arg("x"), py::arg("cofactor"));
  m.def("estimate_logicle_W", [](const FloatArray& x, double T, double M) {
    const cy::WEstimate e = cy::estimate_logicle_W(std::span<const float>(x.data(), static_cast<std::size_t>(x.size())), T, M);
    return py::make_tuple(e.W, e.note);
  }, py::arg("x"), py::arg("T"), py::arg("M"));
  m.def("compensate", [](const FloatArray& X, const py::array_t<double, py::array::c_style | py::array::forcecast>& S,
                         std::vector<std::string> names, std::vector<std::string> channels) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2-D array (events x channels)");
    if (static_cast<std::size_t>(X.shape(1)) != channels.size()) {
      throw std::invalid_argument("X has " + std::to_string(X.shape(1)) + " columns but " +
                                  std::to_string(channels.size()) + " channel names are given");
    }
    if (S.ndim() != 2 || S.shape(0) != S.shape(1)) {
      throw std::invalid_argument("the spillover matrix is not square: it has " + std::to_string(S.ndim()) +
                                  " dimensions and " + std::to_string(S.size()) + " values");
    }
    cy::Spillover spill;
    spill.channels = std::move(names);
    spill.values.assign(S.data(), S.data() + S.size());
    const cy::Compensation comp(spill, channels);
    FloatArray out(std::vector<py::ssize_t>{X.shape(0), X.shape(1)});
    std::copy(X.data(), X.data() + X.size(), out.mutable_data());
    {
      py::gil_scoped_release release;
      comp.apply(out.mutable_data(), static_cast<std::size_t>(X.shape(0)), channels.size());
    }
    return py::make_tuple(out, comp.condition_number());
  }, py::arg("X"), py::arg("spillover"), py::arg("names"), py::arg("channels"));
  m.def("parse_spillover", [](const std::string& text) {
    const cy::Spillover s = cy::parse_spillover(text);
    const auto n = static_cast<py::ssize_t>(s.channels.size());
    py::array_t<double> values(std::vector<py::ssize_t>{n, n});
    std::copy(s.values.begin(), s.values.end(), values.mutable_data());
    return py::make_tuple(s.channels, values);
  }, py::arg("text"));
}
