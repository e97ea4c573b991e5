# The Debian libraries that packages link to, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(benchmark QUIET)
# Asio and Beast, header-only: the HTTP server layer of platform/http.
find_package(Boost 1.74 REQUIRED CONFIG)

pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

# Where Debian ships a static archive of a library, the executable takes it
# in: every shared object costs each start of the executable its loading,
# its page faults and its share of the symbol look-ups.
option(NUVRA_STATIC_DEPS "Link the Debian libraries that have static archives statically" ON)

# nuvra_static_archive(NAME [DEPS ...]): the imported target static::NAME
# for libNAME.a, linking DEPS after it.
function(nuvra_static_archive name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  find_library(_archive NAMES lib${name}.a REQUIRED NO_CACHE)
  add_library(static::${name} STATIC IMPORTED)
  set_target_properties(static::${name} PROPERTIES IMPORTED_LOCATION ${_archive}
                        INTERFACE_LINK_LIBRARIES "${A_DEPS}")
endfunction()

if(NUVRA_STATIC_DEPS)
  nuvra_static_archive(re2 DEPS Threads::Threads)
  nuvra_static_archive(pugixml)
  nuvra_static_archive(uuid)
  nuvra_static_archive(crypt)
  nuvra_static_archive(yaml-cpp)
  foreach(_pkg RE2:re2 PUGIXML:pugixml UUID:uuid LIBCRYPT:crypt)
    string(REPLACE ":" ";" _pkg ${_pkg})
    list(GET _pkg 0 _target)
    list(GET _pkg 1 _name)
    set_property(TARGET PkgConfig::${_target} PROPERTY INTERFACE_LINK_LIBRARIES static::${_name})
  endforeach()
  get_target_property(_yaml_include yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  set_target_properties(yaml-cpp::yaml-cpp PROPERTIES INTERFACE_LINK_LIBRARIES static::yaml-cpp
                        INTERFACE_INCLUDE_DIRECTORIES "${_yaml_include}")
endif()

# libarchive is opened on first use (platform/dynlib): the packages that
# link it get the stand-ins of its entry points instead.
set_property(TARGET PkgConfig::LIBARCHIVE PROPERTY INTERFACE_LINK_LIBRARIES platform_dynlib)

# toml++ is read by one source file: compiled into it, the library's shared
# object (and its relocations against libstdc++) goes from start-up.
# GCC 12 sees a memcpy overlap in its inlined string code that cannot happen
# (its bug 105329), only at -O3.
set_target_properties(PkgConfig::TOMLPP PROPERTIES
                      INTERFACE_COMPILE_OPTIONS "-DTOML_HEADER_ONLY=1;-Wno-restrict"
                      INTERFACE_LINK_LIBRARIES "")

# yaml-cpp 0.7 on Debian names its target yaml-cpp without a namespace.
if(TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
