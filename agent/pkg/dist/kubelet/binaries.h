#pragma once

#include <string>
#include <vector>

#include "base/error.h"

struct archive;
struct archive_entry;

// The kubelet, kubectl and the CNI plugins, unpacked from release archives
// (gzip tar) into place.
namespace nuvra::kubelet {

// The two sets of binaries and where each is unpacked before installing.
inline constexpr const char* kKubeletSet = "kubelet";
inline constexpr const char* kCNISet = "cni";

// Where the CNI plugins live on the host, below the controller's root.
inline constexpr const char* kCNIBinDir = "opt/cni/bin";

// The script that the hyperkube container runs to copy kubectl and the
// kubelet out of the image into <nuvra_dir>/bin (mounted at
// /host/nuvra_dir): kubectl failures only print, kubelet failures end it
// with status 1.
extern const char* const kKubeletContainerScript;
// The container script's line that copies the image's CNI plugins.
inline constexpr const char* kCNIContainerLine = "cp -ar /opt/cni/* /host/opt/cni";

// Unpacks from the gzip tar at archivePath every regular file named
// exactly in names into destination, and every folder named exactly as
// its directory entry (normally with a trailing "/") with everything below
// it into destination/<the folder's last element>. Links and special
// files are skipped. An archive holding a member whose name is absolute
// or has a ".." element is refused when the walk meets that member; the
// caller installs nothing from a refused archive.
[[nodiscard]] Status extractFileOrFolderFromTgz(const std::string& archivePath,
                                                const std::vector<std::string>& names,
                                                const std::string& destination);

// Writes the entry that a has just read the header of to
// directory/<the entry's last element>, with the entry's permission bits
// when it creates the file, and its times.
[[nodiscard]] Status extractSingleFile(const std::string& archivePath, const std::string& directory,
                                       archive_entry* header, archive* a);

// The index of the first of names equal to name; names.size() when none is.
size_t findFname(const std::vector<std::string>& names, const std::string& name);
// The index of the first of names that is a prefix of name; names.size()
// when none is.
size_t findFnameByPrefix(const std::vector<std::string>& names, const std::string& name);

}  // namespace nuvra::kubelet
