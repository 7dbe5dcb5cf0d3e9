// The program's task record: the engine's values with the connections at once the build fixes,
// from the engine's making to its release.
#include <gtest/gtest.h>

#include "kestrova/build_config.h"
#include "runtime/shared_state.h"

namespace kestrova {
namespace {

TEST(ProgramTaskParams, HoldTheBuildsConnectionsFromStartToEnd) {
  static_assert(build_config::kConnections >= 1 && build_config::kConnections <= 16);
  SharedState state;
  state.CreateDownloader();
  EXPECT_EQ(state.TaskParams().connections, build_config::kConnections);
  EXPECT_EQ(state.TaskParams().stopWaitMs, TaskParam{}.stopWaitMs) << "the engine's values";

  // A transfer's own fields go at the release; the fixed values stay.
  state.TaskParams().sourceAddress = "http://127.0.0.1/1.flv";
  state.TaskParams().connections = 1;
  state.ReleaseDownloader();
  EXPECT_EQ(state.TaskParams().sourceAddress, "");
  EXPECT_EQ(state.TaskParams().connections, build_config::kConnections);
}

}  // namespace
}  // namespace kestrova
