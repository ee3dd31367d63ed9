// A picture whose decoding runs out of memory on the pool's thread fails
// its call, and the pool goes on. The allocation that fails is the decoded
// picture's, told apart by its size.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>

#include <gtest/gtest.h>

#include "qor_webview/pool.hpp"

namespace {
std::atomic<std::size_t> fail_size{0};
}

void* operator new(std::size_t size) {
    std::size_t expected = size;
    if (size != 0 && fail_size.compare_exchange_strong(expected, 0)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC takes a replaced pair, malloc inside and free inside, for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qor_webview {
namespace {

using namespace std::chrono_literals;

TEST(PoolMemory, ADecodingThatRunsOutOfMemoryFailsItsCallAndThePoolGoesOn) {
    PoolOptions options;
    options.client.helper = QOR_FAKE_HELPER;
    options.client.environment = {{"QOR_FAKE_MODE", "big-image"}};
    options.client.on_stderr = [](std::string_view) {};
    options.max_helpers = 1;
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    ASSERT_TRUE(pool->render_log("<p>x</p>", 300, 1).has_value());  // started

    fail_size = 3'000'003;
    std::optional<Expected<std::vector<std::uint8_t>, Error>> image;
    pool->render_image_async("<p>x</p>", 1, [&image](auto png) { image.emplace(std::move(png)); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!image && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pool->fd(), POLLIN, 0};
        ::poll(&ready, 1, 50);
        pool->dispatch();
    }
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(fail_size.load(), 0u);  // the allocation was made, and failed
    ASSERT_FALSE(image->has_value());
    EXPECT_EQ(image->error().text(),
              Error(Error::Call{"render_image", "out of memory while decoding the answer"}).text());

    const auto next = pool->render_image("<p>x</p>", 1);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->size(), 3'000'003u);
}

}  // namespace
}  // namespace qor_webview
