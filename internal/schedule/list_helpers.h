#pragma once
// The small list tools the schedule records share: membership, filter conjunction, and filters
// that test one field against a list of values.
//
//   SpanFilter byTier = fieldIn(&Span::Tier, std::move(tiers));
//   Spans mine = keepIf(spans, [&](const Span& s) { return passesAll(filters, s); });
//
// Stateless; the filters they make own copies of their values.
#include <algorithm>
#include <functional>
#include <vector>

namespace loadwarden::schedule {

template <typename C, typename V>
bool contains(const C& list, const V& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Every filter passes; no filter passes everything.
template <typename F, typename T>
bool passesAll(const std::vector<F>& filters, const T& v) {
  return std::all_of(filters.begin(), filters.end(), [&](const F& f) { return f(v); });
}

template <typename L, typename P>
L keepIf(const L& list, P pass) {
  L out;
  for (const auto& e : list)
    if (pass(e)) out.push_back(e);
  return out;
}

// True for a record whose `field` is (with `in` false: is not) one of `values`.
template <typename R, typename M>
std::function<bool(const R&)> fieldIn(M R::*field, std::vector<M> values, bool in = true) {
  return [field, values = std::move(values), in](const R& r) {
    return contains(values, r.*field) == in;
  };
}

}  // namespace loadwarden::schedule
