// What a factory made on an executor runs on (see ExecutorLookup.h).

#include "ExecutorLookup.h"

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace Lumeth {
namespace Time {
namespace LUMETH_TIME_ASIO_MODULE {
namespace {

// The executor `executor` holds, if it is a `T`. (Asio's target<T>() does
// not check the type.)
template <typename T>
const T* Target(const net::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

template <unsigned int Bits>
using ContextExecutor = net::io_context::basic_executor_type<std::allocator<void>, Bits>;

net::io_context* FindContext(const net::any_io_executor& executor);

// The io_context of `executor`, if it holds an io_context's executor with
// the properties `Bits`, or a strand of one; else null.
template <unsigned int... Bits>
net::io_context* FindContext(const net::any_io_executor& executor,
                             std::integer_sequence<unsigned int, Bits...>) {
  // A strand of an any_io_executor (what make_strand gives for a socket's
  // executor): the io_context of the executor inside it.
  if (const auto* stranded = Target<net::strand<net::any_io_executor>>(executor)) {
    return FindContext(stranded->get_inner_executor());
  }
  net::io_context* context = nullptr;
  const auto look = [&](auto* plain, auto* stranded) {
    if (context != nullptr) return;
    if (plain != nullptr) {
      context = &plain->context();
    } else if (stranded != nullptr) {
      context = &stranded->get_inner_executor().context();
    }
  };
  (look(Target<ContextExecutor<Bits>>(executor),
        Target<net::strand<ContextExecutor<Bits>>>(executor)),
   ...);
  return context;
}

// Every combination of the three properties an io_context's executor
// carries in its type (blocking.never, relationship.continuation,
// outstanding_work.tracked).
net::io_context* FindContext(const net::any_io_executor& executor) {
  if (!executor) return nullptr;
  return FindContext(executor, std::make_integer_sequence<unsigned int, 8>());
}

}  // namespace

net::io_context& ContextOf(const net::any_io_executor& executor) {
  if (!executor) {
    throw std::invalid_argument(LUMETH_TIME_ASIO_FACTORY_NAME ": an empty executor");
  }
  net::io_context* context = FindContext(executor);
  if (context == nullptr) {
    throw std::invalid_argument(LUMETH_TIME_ASIO_FACTORY_NAME
                                ": the executor is neither an io_context's nor a strand of one");
  }
  return *context;
}

net::any_io_executor BoundExecutor(const net::any_io_executor& executor) {
  if (Target<net::io_context::executor_type>(executor) != nullptr) return {};
  return net::prefer(executor, net::execution::outstanding_work.untracked);
}

}  // namespace LUMETH_TIME_ASIO_MODULE
}  // namespace Time
}  // namespace Lumeth
