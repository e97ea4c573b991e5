#pragma once

#include <string>

namespace nuvra::system {

// One container runtime the system can run. The two descriptors live for
// the whole process and are never changed; holders keep pointers to them.
class ContainerRuntime {
 public:
  ContainerRuntime(std::string name, bool isDocker, std::string serviceName,
                   std::string serviceEndpoint, std::string controlCommand)
      : name_(std::move(name)),
        isDocker_(isDocker),
        serviceName_(std::move(serviceName)),
        serviceEndpoint_(std::move(serviceEndpoint)),
        controlCommand_(std::move(controlCommand)) {}

  const std::string& GetName() const { return name_; }
  bool IsDocker() const { return isDocker_; }
  // The host service that runs it.
  const std::string& GetService() const { return serviceName_; }
  // The path of its API socket.
  const std::string& GetEndpoint() const { return serviceEndpoint_; }
  // Its command-line client.
  const std::string& GetControlCommand() const { return controlCommand_; }

 private:
  std::string name_;
  bool isDocker_;
  std::string serviceName_;
  std::string serviceEndpoint_;
  std::string controlCommand_;
};

// The two registered runtimes.
const ContainerRuntime& DockerRuntime();
const ContainerRuntime& ContainerdRuntime();

// The runtime registered under exactly this name, or null.
const ContainerRuntime* LookupContainerRuntime(const std::string& name);

// Selects the runtime registered under name and returns it; an unknown name
// (names compare exactly) leaves none selected and returns null.
const ContainerRuntime* SetContainerRuntime(const std::string& name);
// Selects the given runtime (null: none).
void ForceContainerRuntime(const ContainerRuntime* runtime);
// The selected runtime, or null before any selection.
const ContainerRuntime* GetContainerRuntime();

}  // namespace nuvra::system
