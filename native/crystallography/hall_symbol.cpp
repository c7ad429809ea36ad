/*
 * Turns the text of a space-group symbol into its centring points and one operation per rotation,
 * working in integer twelfths throughout. The text is cut at the first parenthesis and the part
 * before it split into words: the first gives the lattice, each later one a generator. The
 * generators go to a GroupBuilder, whose close() must succeed before result() or exact() is read,
 * since it fills the operation list both of them copy. Without a change of basis result() converts
 * to doubles; with one, exact() passes fractions to hall::change_basis, whose answer is returned
 * as it is.
 */
#include "crystallography/hall_symbol.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <string>

#include "crystallography/hall_change_of_basis.hpp"

namespace velkarinth::crystallography {
namespace {

// Translations are exact integers in twelfths of a lattice vector: every
// translation, centring and origin shift of the notation is a multiple of 1/12.
constexpr int kTwelfths = 12;
// The largest point group of a lattice (m-3m, 6/mmm has 24).
constexpr std::size_t kMaxRotations = 48;

using Twelfths = std::array<int, 3>;

struct ExactOperation {
  IntegerRotation rotation;
  Twelfths translation;
};

constexpr IntegerRotation kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The remainder of a negative int is never positive in C++, so twelve is added before the second
// modulo. The result is in 0..11: -3 gives 9 and 12 gives 0.
int reduce(int value) { return ((value % kTwelfths) + kTwelfths) % kTwelfths; }

Twelfths reduce(const Twelfths& t) { return {reduce(t[0]), reduce(t[1]), reduce(t[2])}; }

// The product applies `right` first and `left` second; close() relies on this order to pair
// rotations with their translations.
IntegerRotation multiply(const IntegerRotation& left, const IntegerRotation& right) {
  IntegerRotation out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += left[i][k] * right[k][j];
  return out;
}

// The result is left unreduced: negative matrix entries can take it below 0 and sums can take it
// above 11, so callers reduce it before comparing.
Twelfths apply(const IntegerRotation& rotation, const Twelfths& t) {
  Twelfths out{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[i] += rotation[i][k] * t[k];
  return out;
}

IntegerRotation negate(IntegerRotation rotation) {
  for (auto& row : rotation)
    for (auto& entry : row) entry = -entry;
  return rotation;
}

// Centring translations of the lattice symbols (International Tables B,
// table A1.4.2.2), the zero vector first; nothing for an unknown symbol.
std::optional<std::vector<Twelfths>> lattice_points_of(char symbol) {
  // Only upper-case letters match, so the caller folds the case first. Each list is closed under
  // addition modulo 12, which canonical() depends on: in R, twice (8,4,4) is (16,8,8), which
  // reduces to the third point (4,8,8).
  switch (symbol) {
    case 'P': return std::vector<Twelfths>{{0, 0, 0}};
    case 'A': return std::vector<Twelfths>{{0, 0, 0}, {0, 6, 6}};
    case 'B': return std::vector<Twelfths>{{0, 0, 0}, {6, 0, 6}};
    case 'C': return std::vector<Twelfths>{{0, 0, 0}, {6, 6, 0}};
    case 'I': return std::vector<Twelfths>{{0, 0, 0}, {6, 6, 6}};
    case 'R': return std::vector<Twelfths>{{0, 0, 0}, {8, 4, 4}, {4, 8, 8}};
    case 'S': return std::vector<Twelfths>{{0, 0, 0}, {4, 4, 8}, {8, 8, 4}};
    case 'T': return std::vector<Twelfths>{{0, 0, 0}, {4, 8, 4}, {8, 4, 8}};
    case 'F': return std::vector<Twelfths>{{0, 0, 0}, {0, 6, 6}, {6, 0, 6}, {6, 6, 0}};
    default: return std::nullopt;
  }
}

// Translation symbols (table A1.4.2.3).
std::optional<Twelfths> translation_of(char symbol) {
  // Only lower-case letters match. A 6 is half a lattice vector and a 3 a quarter.
  switch (symbol) {
    case 'a': return Twelfths{6, 0, 0};
    case 'b': return Twelfths{0, 6, 0};
    case 'c': return Twelfths{0, 0, 6};
    case 'n': return Twelfths{6, 6, 6};
    case 'u': return Twelfths{3, 0, 0};
    case 'v': return Twelfths{0, 3, 0};
    case 'w': return Twelfths{0, 0, 3};
    case 'd': return Twelfths{3, 3, 3};
    default: return std::nullopt;
  }
}

// Rotation matrices (table A1.4.2.4). Axis 'x', 'y', 'z'; '\'' and '"' two-fold
// about a face diagonal perpendicular to `reference` (x, y or z); '*' three-fold
// about a+b+c.
std::optional<IntegerRotation> rotation_of(int order, char axis, char reference) {
  // A one-fold rotation has no direction, so any axis is accepted here, including the 0 of an axis
  // left out.
  if (order == 1) return kIdentity;
  if (axis == '*') {
    if (order != 3) return std::nullopt;
    return IntegerRotation{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
  }
  if (axis == '\'' || axis == '"') {
    if (order != 2) return std::nullopt;
    const bool prime = axis == '\'';
    switch (reference) {
      case 'x':
        return prime ? IntegerRotation{{{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}}}
                     : IntegerRotation{{{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
      case 'y':
        return prime ? IntegerRotation{{{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}}}
                     : IntegerRotation{{{0, 0, 1}, {0, -1, 0}, {1, 0, 0}}};
      default:
        return prime ? IntegerRotation{{{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}}}
                     : IntegerRotation{{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}};
    }
  }
  // Proper rotations about z; those about x and y follow by the cyclic
  // relabelling of the axes z -> x -> y -> z.
  IntegerRotation about_z{};
  switch (order) {
    case 2: about_z = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}; break;
    case 3: about_z = {{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}}; break;
    case 4: about_z = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}; break;
    case 6: about_z = {{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}}; break;
    default: return std::nullopt;
  }
  // shift: index of the rotation axis minus that of z (0 for z, 1 for x, 2 for y).
  const int shift = axis == 'x' ? 1 : axis == 'y' ? 2 : 0;
  IntegerRotation out{};
  // Moving both indices by the same shift relabels the axes without changing the sense of
  // rotation. For a four-fold about x the shift is 1, so the -1 at [0][1] lands at [1][2], the 1
  // at [1][0] at [2][1], and the fixed axis at [0][0].
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[(i + shift) % 3][(j + shift) % 3] = about_z[i][j];
  return out;
}

// Anything other than x or y counts as z, so the caller must first rule out the diagonal axes.
int axis_index(char axis) { return axis == 'x' ? 0 : axis == 'y' ? 1 : 2; }

struct MatrixSymbol {
  bool improper = false;
  int order = 0;
  char axis = 0;  // 0 when left out
  int screw = 0;
  // Holds the sum of the letter translations alone. The screw part is added in parse_hall_symbol,
  // once a left-out axis has been settled.
  Twelfths translation{};
};

// Reads an optional minus and the order at fixed places, then the axis, screw digit and letters in
// any sequence. A second axis, a second screw digit or a repeated letter rejects the whole token.
std::optional<MatrixSymbol> parse_matrix_symbol(std::string_view token) {
  MatrixSymbol symbol;
  std::size_t pos = 0;
  if (pos < token.size() && token[pos] == '-') {
    symbol.improper = true;
    ++pos;
  }
  if (pos >= token.size()) return std::nullopt;
  switch (token[pos]) {
    case '1': case '2': case '3': case '4': case '6': symbol.order = token[pos] - '0'; break;
    default: return std::nullopt;
  }
  ++pos;
  std::string letters_seen;
  for (; pos < token.size(); ++pos) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(token[pos])));
    if (c == 'x' || c == 'y' || c == 'z' || c == '\'' || c == '"' || c == '=' || c == '*') {
      if (symbol.axis != 0) return std::nullopt;
      symbol.axis = c == '=' ? '"' : c;
    } else if (c >= '1' && c <= '5') {
      // The screw digit must be below the order, so a one-fold can carry none and "33" is refused,
      // while "32" is a three-fold with screw 2.
      if (symbol.screw != 0 || c - '0' >= symbol.order) return std::nullopt;
      symbol.screw = c - '0';
    } else if (const auto t = translation_of(c)) {
      if (letters_seen.find(c) != std::string::npos) return std::nullopt;
      letters_seen.push_back(c);
      // Different letters add up, so "ab" gives (6,6,0). The sum may exceed 11, as "an" does with
      // (12,6,6); canonical() reduces it later.
      for (int i = 0; i < 3; ++i) symbol.translation[i] += (*t)[i];
    } else {
      return std::nullopt;
    }
  }
  return symbol;
}

// The words are views into `text`, so they are valid only as long as its characters are.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // Trailing blanks leave pos equal to start, and no empty word is stored; the caller can
    // therefore read the first character of a word unchecked.
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

class GroupBuilder {
 public:
  explicit GroupBuilder(std::vector<Twelfths> lattice_points) : lattice_points_(std::move(lattice_points)) {}

  // The representative of t modulo the lattice and the centring: the smallest
  // of the reduced t + c.
  Twelfths canonical(const Twelfths& t) const {
    // Arrays compare lexicographically, so equivalent translations share one representative and
    // can be compared with ==. With C centring, (6,6,3) has the candidates (6,6,3) and (0,0,3),
    // and the latter is kept.
    Twelfths best = reduce(t);
    for (const auto& c : lattice_points_) {
      const Twelfths candidate = reduce(Twelfths{t[0] + c[0], t[1] + c[1], t[2] + c[2]});
      best = std::min(best, candidate);
    }
    return best;
  }

  // Closes the generators under composition, one operation per rotation;
  // false when the generators are no space group.
  bool close(const std::vector<ExactOperation>& generators) {
    // Starts from the identity and multiplies each listed operation by each generator from the
    // left. The list grows while it is walked, and the loop ends once no product brings a new
    // rotation.
    operations_ = {ExactOperation{kIdentity, {0, 0, 0}}};
    for (std::size_t i = 0; i < operations_.size(); ++i) {
      for (const auto& g : generators) {
        // The reference is taken again for each generator because push_back below may reallocate
        // the list and invalidate it.
        const ExactOperation& op = operations_[i];
        const Twelfths t = apply(g.rotation, op.translation);
        ExactOperation product{multiply(g.rotation, op.rotation),
                               canonical({t[0] + g.translation[0], t[1] + g.translation[1],
                                          t[2] + g.translation[2]})};
        const auto found = std::find_if(operations_.begin(), operations_.end(),
                                        [&](const ExactOperation& o) { return o.rotation == product.rotation; });
        if (found != operations_.end()) {
          // The same rotation with another canonical translation means the group holds a pure
          // translation outside the centring. "P 2w" fails here: applying it twice gives the
          // identity with (0,0,6).
          if (found->translation != product.translation) return false;
          continue;
        }
        if (operations_.size() == kMaxRotations) return false;
        operations_.push_back(product);
      }
    }
    // Every rotation must map the centring onto itself.
    for (const auto& op : operations_)
      for (const auto& c : lattice_points_) {
        // Reduction is needed before the search because the stored points lie in 0..11, while a
        // rotation can turn a 6 into -6.
        const Twelfths image = reduce(apply(op.rotation, c));
        if (std::find(lattice_points_.begin(), lattice_points_.end(), image) == lattice_points_.end()) return false;
      }
    return true;
  }

  // The group with exact fractions, for a change of basis.
  hall::ExactGroup exact() const {
    const auto to_fractions = [](const Twelfths& t) {
      hall::FractionVector v{};
      for (int i = 0; i < 3; ++i) {
        // gcd(0, 12) is 12, so zero becomes 0/1; 8 becomes 2/3. This gives the lowest terms that
        // Fraction requires.
        const int g = std::gcd(t[i], kTwelfths);
        v[i] = {t[i] / g, kTwelfths / g};
      }
      return v;
    };
    hall::ExactGroup group;
    for (const auto& c : lattice_points_) group.lattice_points.push_back(to_fractions(c));
    for (const auto& op : operations_) {
      group.rotations.push_back(op.rotation);
      group.translations.push_back(to_fractions(op.translation));
    }
    return group;
  }

  HallSymbol result() const {
    const auto to_doubles = [](const Twelfths& t) {
      // Each component is converted by a single division of exact integers, so it is the double
      // nearest to the fraction.
      return std::array<double, 3>{t[0] / double(kTwelfths), t[1] / double(kTwelfths), t[2] / double(kTwelfths)};
    };
    HallSymbol symbol;
    for (const auto& c : lattice_points_) symbol.lattice_points.push_back(to_doubles(c));
    for (const auto& op : operations_) symbol.operations.push_back({op.rotation, to_doubles(op.translation)});
    return symbol;
  }

 private:
  std::vector<Twelfths> lattice_points_;
  std::vector<ExactOperation> operations_;
};

}  // namespace

std::optional<HallSymbol> parse_hall_symbol(std::string_view text) {
  std::optional<hall::ChangeOfBasis> change_of_basis;
  if (const auto open = text.find('('); open != std::string_view::npos) {
    std::size_t close = text.size();
    while (close > open && std::isspace(static_cast<unsigned char>(text[close - 1]))) --close;
    // Requires the closing parenthesis to be the last character that is not blank. The first test
    // catches an opening parenthesis with nothing after it.
    if (close == open + 1 || text[close - 1] != ')') return std::nullopt;
    change_of_basis = hall::parse_change_of_basis(text.substr(open + 1, close - 1 - (open + 1)));
    if (!change_of_basis) return std::nullopt;
    text = text.substr(0, open);
  }
  const auto words = split_blanks(text);
  // The lattice symbol and one to four matrix symbols.
  if (words.size() < 2 || words.size() > 5) return std::nullopt;

  std::string_view lattice = words[0];
  const bool centrosymmetric = lattice.front() == '-';
  if (centrosymmetric) lattice.remove_prefix(1);
  // Also rejects a lone "-", which is empty once its sign has been removed.
  if (lattice.size() != 1) return std::nullopt;
  auto lattice_points = lattice_points_of(static_cast<char>(std::toupper(static_cast<unsigned char>(lattice[0]))));
  if (!lattice_points) return std::nullopt;

  std::vector<ExactOperation> generators;
  // A leading minus on the lattice symbol adds an inversion through the origin as a generator of
  // its own.
  if (centrosymmetric) generators.push_back({negate(kIdentity), {0, 0, 0}});
  int previous_order = 0;
  char previous_axis = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto symbol = parse_matrix_symbol(words[i]);
    if (!symbol) return std::nullopt;
    const std::size_t index = i - 1;
    char axis = symbol->axis;
    // The defaults depend on the position in the symbol as well as on the previous order. In "P 3
    // 2" the two-fold gets the ' diagonal, in "P 4 2" it gets x; a fourth symbol other than a
    // one-fold must name its axis.
    if (axis == 0 && symbol->order != 1) {
      if (index == 0) {
        axis = 'z';
      } else if (index == 1 && symbol->order == 2 && (previous_order == 2 || previous_order == 4)) {
        axis = 'x';
      } else if (index == 1 && symbol->order == 2 && (previous_order == 3 || previous_order == 6)) {
        axis = '\'';
      } else if (index == 2 && symbol->order == 3) {
        axis = '*';
      } else {
        return std::nullopt;
      }
    }
    // The diagonals are taken relative to z unless the preceding axis was x or y, so z also serves
    // after a diagonal or * axis.
    const char reference = (previous_axis == 'x' || previous_axis == 'y') ? previous_axis : 'z';
    const auto rotation = rotation_of(symbol->order, axis, reference);
    if (!rotation) return std::nullopt;
    Twelfths translation = symbol->translation;
    if (symbol->screw != 0) {
      if (axis != 'x' && axis != 'y' && axis != 'z') return std::nullopt;
      // Multiplying before dividing keeps this exact, as the orders 2, 3, 4 and 6 all divide 12:
      // "61" adds 2 and "32" adds 8, on top of any letter translation.
      translation[axis_index(axis)] += kTwelfths * symbol->screw / symbol->order;
    }
    generators.push_back({symbol->improper ? negate(*rotation) : *rotation, translation});
    // One-fold symbols leave the previous order and axis alone, so an inversion between two
    // rotations does not alter the later one's reference. It still counts as a position for the
    // defaults.
    if (symbol->order != 1) {
      previous_order = symbol->order;
      previous_axis = axis;
    }
  }

  GroupBuilder builder(std::move(*lattice_points));
  if (!builder.close(generators)) return std::nullopt;
  if (change_of_basis) return hall::change_basis(builder.exact(), *change_of_basis);
  return builder.result();
}

}  // namespace velkarinth::crystallography
