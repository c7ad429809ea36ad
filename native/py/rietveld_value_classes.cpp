// _RietveldBackground (polynomial, Chebyshev, point, amorphous, composite)
// and _RietveldConstraint (fixed, affine, linear): every argument converted
// first, then the workflow's own constructor checks them in its order.
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "py/binding.hpp"
#include "py/errors.hpp"
#include "py/rietveld_conversions.hpp"
#include "py/rietveld_model_classes.hpp"

namespace velkarinth::py {

namespace {

using workflows::BackgroundModel;
using workflows::Constraint;

// Null until the create functions at the end of the file pass them to create_class. The factories
// make their objects with these types and the list copies check against them, so both classes have
// to be created before any of that code runs.
PyTypeObject* background_type = nullptr;
PyTypeObject* constraint_type = nullptr;

// Last step of all five background factories: an error becomes the Python exception and a null
// return, a good record is moved into the common BackgroundModel and wrapped in a new Python
// object. Record is deduced, so a factory can pass the result of its create call straight in.
template <class Record, class Error>
PyObject* background_object(std::expected<Record, Error>&& record) {
  if (!record) return raise_error(record.error());
  return create_instance(background_type, NativeRietveldBackground{BackgroundModel(std::move(*record)), {}});
}

// Only the form of the arguments is settled here; whether the id and the coefficients are
// acceptable is left to create, whose error background_object raises.
PyObject* polynomial(const Text& background_id, const RealSequence& coefficients) {
  return background_object(
      workflows::PolynomialBackground::create(std::string(background_id.value), coefficients.values));
}

PyObject* chebyshev(const Text& background_id, const RealSequence& coefficients, const RealArray<2>& domain_deg) {
  return background_object(workflows::ChebyshevBackground::create(std::string(background_id.value),
                                                                  coefficients.values, domain_deg.values));
}

PyObject* point(const Text& background_id, const RealSequence& knot_x, const RealSequence& values) {
  return background_object(
      workflows::PointBackground::create(std::string(background_id.value), knot_x.values, values.values));
}

using PeakTriple = Tuple<double, double, double>;

// Peaks are checked one by one in list order, before the background itself is created. If peaks 1
// and 2 are both bad, the error of peak 1 is raised, and a bad background_id is reported only once
// every peak has passed. An empty list skips the loop and leaves the decision to
// AmorphousBackground::create.
PyObject* amorphous(const Text& background_id, const Sequence<PeakTriple>& peaks) {
  std::vector<workflows::AmorphousPeak> checked;
  checked.reserve(peaks.values.size());
  for (const PeakTriple& peak : peaks.values) {
    // Spreads the triple over the three parameters of create in the order Python gave them.
    auto made = std::apply(workflows::AmorphousPeak::create, peak.values);
    if (!made) return raise_error(made.error());
    checked.push_back(*made);
  }
  return background_object(workflows::AmorphousBackground::create(std::string(background_id.value), std::move(checked)));
}

// The lambda returns each component's model by value, so the composite is built from models and
// not from references to the Python objects in the list.
PyObject* composite(const Text& background_id, const ListArgument& components) {
  auto models = copy_instances<NativeRietveldBackground, BackgroundModel>(
      components, "components", background_type, "_RietveldBackground",
      [](const NativeRietveldBackground& native) { return native.model; });
  // A null return to CPython needs an exception already set; copy_instances is relied on to have
  // set it.
  if (!models) return nullptr;
  return background_object(workflows::CompositeBackground::create(std::string(background_id.value), std::move(*models)));
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. The final return serves values outside the listed ones. All results are string
// literals, so the pointer stays valid.
const char* kind_name(BackgroundModel::Kind kind) {
  switch (kind) {
    case BackgroundModel::Kind::Polynomial: return "polynomial";
    case BackgroundModel::Kind::Chebyshev: return "chebyshev";
    case BackgroundModel::Kind::Point: return "point";
    case BackgroundModel::Kind::Amorphous: return "amorphous";
    case BackgroundModel::Kind::Composite: return "composite";
  }
  return "background";
}

// With "replace", bytes that are not valid UTF-8 become replacement characters instead of raising,
// so an odd id cannot make repr() fail. The result can still be null, for instance when memory
// runs out, and callers check it.
PyObject* text_object(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
}

// %R inserts the repr of the id, with quotes and escapes: a polynomial with id bg1 shows as
// <_RietveldBackground polynomial 'bg1'>.
PyObject* background_representation(PyObject* self) {
  const BackgroundModel& model = native_of<NativeRietveldBackground>(self).model;
  Ref id(text_object(model.background_id()));
  if (!id) return nullptr;
  return PyUnicode_FromFormat("<_RietveldBackground %s %R>", kind_name(model.kind()), id.get());
}

// Counterpart of background_object for the three constraint factories, with the error type fixed
// to ConstraintError.
template <class Record>
PyObject* constraint_object(std::expected<Record, workflows::ConstraintError>&& record) {
  if (!record) return raise_error(record.error());
  return create_instance(constraint_type, NativeRietveldConstraint{Constraint(std::move(*record)), {}});
}

PyObject* fixed(const KeyTriple& target, double value) {
  auto key = parameter_key(target);
  if (!key) return nullptr;
  return constraint_object(workflows::FixedConstraint::create(std::move(*key), value));
}

// The target is converted before the source, so when both triples are bad the target's error is
// the one raised. The multiplier and offset are looked at only after both keys are good.
PyObject* affine(const KeyTriple& target, const KeyTriple& source, double multiplier, double offset) {
  auto target_key = parameter_key(target);
  if (!target_key) return nullptr;
  auto source_key = parameter_key(source);
  if (!source_key) return nullptr;
  return constraint_object(
      workflows::AffineConstraint::create(std::move(*target_key), std::move(*source_key), multiplier, offset));
}

using TermPair = Tuple<KeyTriple, double>;

// Each term is finished, key first and then its number, before the next one starts. With a bad
// number in term 0 and a bad key in term 1, the error of term 0 is raised. The offset and the
// terms as a whole are checked last, by LinearConstraint::create.
PyObject* linear(const KeyTriple& target, const Sequence<TermPair>& terms, double offset) {
  auto target_key = parameter_key(target);
  if (!target_key) return nullptr;
  std::vector<workflows::LinearTerm> checked;
  checked.reserve(terms.values.size());
  for (const TermPair& term : terms.values) {
    auto source = parameter_key(std::get<0>(term.values));
    if (!source) return nullptr;
    auto made = workflows::LinearTerm::create(std::move(*source), std::get<1>(term.values));
    if (!made) return raise_error(made.error());
    checked.push_back(std::move(*made));
  }
  return constraint_object(workflows::LinearConstraint::create(std::move(*target_key), std::move(checked), offset));
}

PyObject* constraint_representation(PyObject* self) {
  const Constraint& constraint = native_of<NativeRietveldConstraint>(self).constraint;
  // Held in a local string because %s needs null-terminated text that lives until the format call
  // returns.
  const std::string kind(workflows::constraint_kind_name(constraint));
  Ref target(text_object(workflows::constraint_target(constraint).text()));
  if (!target) return nullptr;
  // %U inserts the target text as it is, without the quotes that %R gives the id of a background.
  return PyUnicode_FromFormat("<_RietveldConstraint %s %U>", kind.c_str(), target.get());
}

// Names are listed in the order of the C++ parameters of the matching factory; change both
// together, or a keyword would reach the wrong parameter.
constexpr Parameter kPolynomialParameters[] = {{"background_id"}, {"coefficients"}};
constexpr Parameter kChebyshevParameters[] = {{"background_id"}, {"coefficients"}, {"domain_deg"}};
constexpr Parameter kPointParameters[] = {{"background_id"}, {"knot_x"}, {"values"}};
constexpr Parameter kAmorphousParameters[] = {{"background_id"}, {"peaks"}};
constexpr Parameter kCompositeParameters[] = {{"background_id"}, {"components"}};
// Kept at namespace scope because the method rows take signatures as template arguments, which
// must have static storage.
constexpr Signature kPolynomial{"polynomial", kPolynomialParameters, "_RietveldBackground", true};
constexpr Signature kChebyshev{"chebyshev", kChebyshevParameters, "_RietveldBackground", true};
constexpr Signature kPoint{"point", kPointParameters, "_RietveldBackground", true};
constexpr Signature kAmorphous{"amorphous", kAmorphousParameters, "_RietveldBackground", true};
constexpr Signature kComposite{"composite", kCompositeParameters, "_RietveldBackground", true};

constexpr Parameter kFixedParameters[] = {{"target"}, {"value"}};
constexpr Parameter kAffineParameters[] = {{"target"}, {"source"}, {"multiplier"}, {"offset"}};
constexpr Parameter kLinearParameters[] = {{"target"}, {"terms"}, {"offset"}};
constexpr Signature kFixed{"fixed", kFixedParameters, "_RietveldConstraint", true};
constexpr Signature kAffine{"affine", kAffineParameters, "_RietveldConstraint", true};
constexpr Signature kLinear{"linear", kLinearParameters, "_RietveldConstraint", true};

}  // namespace

PyObject* create_rietveld_background_type(PyObject*) {
  // Both tables are static because CPython keeps pointing into the method table for as long as the
  // class lives. The rows come first since the definitions are made from them; a new factory needs
  // an entry in each table.
  static const FunctionRow rows[] = {
      static_method_row<kPolynomial, polynomial>(""), static_method_row<kChebyshev, chebyshev>(""),
      static_method_row<kPoint, point>(""),           static_method_row<kAmorphous, amorphous>(""),
      static_method_row<kComposite, composite>(""),
  };
  static PyMethodDef methods[] = {
      method_definition(rows[0]), method_definition(rows[1]), method_definition(rows[2]),
      method_definition(rows[3]), method_definition(rows[4]), {nullptr, nullptr, 0, nullptr},
  };
  // The size and the destroy function must name the same native type that background_object puts
  // into the instance, or deallocation would treat the memory as something else.
  const ClassDefinition definition{
      "velkarinth._core._RietveldBackground",
      sizeof(Instance<NativeRietveldBackground>),
      nullptr,
      &destroy_instance<NativeRietveldBackground>,
      "One owned built-in analytical background.",
      methods,
      nullptr,
      &background_representation,
  };
  return create_class(definition, background_type);
}

PyObject* create_rietveld_constraint_type(PyObject*) {
  static const FunctionRow rows[] = {
      static_method_row<kFixed, fixed>(""),
      static_method_row<kAffine, affine>(""),
      static_method_row<kLinear, linear>(""),
  };
  // The all-null entry ends the table; CPython reads on until it finds one.
  static PyMethodDef methods[] = {
      method_definition(rows[0]), method_definition(rows[1]), method_definition(rows[2]),
      {nullptr, nullptr, 0, nullptr},
  };
  const ClassDefinition definition{
      "velkarinth._core._RietveldConstraint",
      sizeof(Instance<NativeRietveldConstraint>),
      nullptr,
      &destroy_instance<NativeRietveldConstraint>,
      "One native fixed, affine, or multi-source constraint.",
      methods,
      nullptr,
      &constraint_representation,
  };
  return create_class(definition, constraint_type);
}

bool convert(PyObject* argument, const char* parameter, RietveldBackgroundArgument& out) {
  return borrow_instance(argument, parameter, background_type, "_RietveldBackground", out);
}

// The parameter name comes from the caller, so an error can name the argument that the Python user
// passed. An empty optional means failure and differs from an empty vector, which is a list
// without constraints.
std::optional<std::vector<Constraint>> copy_rietveld_constraints(const ListArgument& list, const char* parameter) {
  return copy_instances<NativeRietveldConstraint, Constraint>(
      list, parameter, constraint_type, "_RietveldConstraint",
      [](const NativeRietveldConstraint& native) { return native.constraint; });
}

}  // namespace velkarinth::py
