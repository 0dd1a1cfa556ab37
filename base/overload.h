// One callable made of several lambdas, for std::visit over a variant's alternatives.
#pragma once

namespace mx {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace mx
