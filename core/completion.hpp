// A parked completion handler, type-erased and move-only, completed later from any
// thread by posting it to the executor it is associated with.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvik::detail {

class Completion {
  public:
    Completion() = default;
    template <class Handler,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
    explicit Completion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const { return static_cast<bool>(impl_); }

    // Resumes the waiting operation with `ec`; the handler runs on its own executor.
    void complete(boost::system::error_code ec) && {
        auto impl = std::move(impl_);
        impl->post(ec);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(boost::system::error_code ec) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post(boost::system::error_code ec) override {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor,
                              [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace orvik::detail
