#include "agent/pkg/dist/system/container_runtime.h"

#include <atomic>
#include <map>

namespace nuvra::system {

namespace {

const std::map<std::string, const ContainerRuntime*>& ContainerRuntimes() {
  static const std::map<std::string, const ContainerRuntime*> runtimes = {
      {DockerRuntime().GetName(), &DockerRuntime()},
      {ContainerdRuntime().GetName(), &ContainerdRuntime()},
  };
  return runtimes;
}

// Selected once at start-up or by setup; atomic so that a late reader on
// another thread sees either the old or the new descriptor, never a torn one.
std::atomic<const ContainerRuntime*> currentContainerRuntime{nullptr};

}  // namespace

const ContainerRuntime& DockerRuntime() {
  static const ContainerRuntime runtime("docker", true, "docker", "/var/run/docker.sock", "docker");
  return runtime;
}

const ContainerRuntime& ContainerdRuntime() {
  static const ContainerRuntime runtime("containerd", false, "containerd",
                                        "/run/containerd/containerd.sock", "ctr");
  return runtime;
}

const ContainerRuntime* LookupContainerRuntime(const std::string& name) {
  const auto& runtimes = ContainerRuntimes();
  auto it = runtimes.find(name);
  return it == runtimes.end() ? nullptr : it->second;
}

const ContainerRuntime* SetContainerRuntime(const std::string& name) {
  const ContainerRuntime* runtime = LookupContainerRuntime(name);
  currentContainerRuntime.store(runtime);
  return runtime;
}

void ForceContainerRuntime(const ContainerRuntime* runtime) {
  currentContainerRuntime.store(runtime);
}

const ContainerRuntime* GetContainerRuntime() { return currentContainerRuntime.load(); }

}  // namespace nuvra::system
