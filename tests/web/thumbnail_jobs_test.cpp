#include "web/thumbnail_jobs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

namespace corvid {
namespace {

namespace asio = boost::asio;

TEST(ThumbnailJobs, OneMakingPerIdAndEveryWaiterGetsItsResultOnItsExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  ThumbnailJobs jobs;
  std::vector<std::optional<TaskImage>> got;
  std::vector<bool> in_strand;
  auto waiter = [&] {
    return asio::bind_executor(strand, [&](std::optional<TaskImage> result) {
      in_strand.push_back(strand.running_in_this_thread());
      got.push_back(std::move(result));
    });
  };
  EXPECT_TRUE(jobs.join("a", waiter()));
  EXPECT_FALSE(jobs.join("a", waiter()));
  EXPECT_TRUE(jobs.join("b", waiter()));  // another id is its own job
  const TaskImage made{std::make_shared<const std::vector<std::uint8_t>>(3, 7), "image/webp"};
  std::thread maker([&] { jobs.finish("a", made); });  // as from a pool thread
  maker.join();
  io.run();
  io.restart();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->bytes, made.bytes);
  EXPECT_EQ(got[1]->bytes, made.bytes);
  EXPECT_EQ(in_strand, (std::vector<bool>{true, true}));
  // The finished job is gone: the next request starts a new one.
  EXPECT_TRUE(jobs.join("a", waiter()));
  jobs.finish("b", std::nullopt);
  jobs.finish("a", std::nullopt);
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[2].has_value());
  EXPECT_FALSE(got[3].has_value());
}

}  // namespace
}  // namespace corvid
