// The list of values decoded (or encoded) one record at a time, in order,
// the first failure ending it: the loop behind every list of stored records.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkarinth::persistence::wire {

// f(item) gives std::expected<Value, Error> for each element of `items`,
// which it receives as an rvalue (a const one for a const list) and may take
// apart.
template <class Items, class F>
auto map_each(Items& items, F&& f) {
  using Result = std::remove_cvref_t<decltype(f(std::move(*items.begin())))>;
  using Value = typename Result::value_type;
  std::expected<std::vector<Value>, typename Result::error_type> values{std::in_place};
  values->reserve(items.size());
  for (auto& item : items) {
    auto value = f(std::move(item));
    if (!value) return decltype(values){std::unexpect, std::move(value.error())};
    values->push_back(std::move(*value));
  }
  return values;
}

}  // namespace velkarinth::persistence::wire
