/*
 * Pins the field values of the two runtime descriptors and checks how lookup and selection hand
 * them out. Results are compared by address, since callers hold pointers to the one shared
 * descriptor and a copy with equal fields would not do. The selection is process-wide state, so
 * the test that changes it first clears it and clears it again at its end.
 */
#include "agent/pkg/dist/system/container_runtime.h"

#include <gtest/gtest.h>

namespace nuvra::system {
namespace {

TEST(ContainerRuntimeTest, Descriptors) {
  const ContainerRuntime& docker = DockerRuntime();
  EXPECT_EQ(docker.GetName(), "docker");
  EXPECT_TRUE(docker.IsDocker());
  EXPECT_EQ(docker.GetService(), "docker");
  EXPECT_EQ(docker.GetEndpoint(), "/var/run/docker.sock");
  EXPECT_EQ(docker.GetControlCommand(), "docker");

  const ContainerRuntime& containerd = ContainerdRuntime();
  EXPECT_EQ(containerd.GetName(), "containerd");
  EXPECT_FALSE(containerd.IsDocker());
  EXPECT_EQ(containerd.GetService(), "containerd");
  EXPECT_EQ(containerd.GetEndpoint(), "/run/containerd/containerd.sock");
  EXPECT_EQ(containerd.GetControlCommand(), "ctr");
}

TEST(ContainerRuntimeTest, Selection) {
  ForceContainerRuntime(nullptr);
  EXPECT_EQ(GetContainerRuntime(), nullptr);

  EXPECT_EQ(SetContainerRuntime("containerd"), &ContainerdRuntime());
  EXPECT_EQ(GetContainerRuntime(), &ContainerdRuntime());
  EXPECT_EQ(SetContainerRuntime("docker"), &DockerRuntime());
  EXPECT_EQ(GetContainerRuntime(), &DockerRuntime());

  // Names compare exactly; an unknown name leaves nothing selected.
  for (const char* name : {"Docker", "docker ", "", "cri-o"}) {
    // Selecting docker again makes the null below prove that the failed call cleared the
    // selection, not that it was empty already.
    SetContainerRuntime("docker");
    EXPECT_EQ(SetContainerRuntime(name), nullptr) << name;
    EXPECT_EQ(GetContainerRuntime(), nullptr) << name;
  }

  ForceContainerRuntime(&ContainerdRuntime());
  EXPECT_EQ(GetContainerRuntime(), &ContainerdRuntime());
  ForceContainerRuntime(nullptr);
  EXPECT_EQ(GetContainerRuntime(), nullptr);
}

TEST(ContainerRuntimeTest, LookupSharesTheDescriptors) {
  EXPECT_EQ(LookupContainerRuntime("docker"), &DockerRuntime());
  EXPECT_EQ(LookupContainerRuntime("containerd"), &ContainerdRuntime());
  // "ctr" is containerd's control command; runtimes are found by their name alone.
  EXPECT_EQ(LookupContainerRuntime("ctr"), nullptr);
}

}  // namespace
}  // namespace nuvra::system
