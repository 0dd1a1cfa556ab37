#!/usr/bin/env bash
# Builds the libraries mxbridge links on Windows x64 with mingw-w64, from Debian's own source
# packages, into a prefix cached outside the work tree. The prefix's absolute path is the last line
# on stdout; progress goes to stderr, each library's output to its log under the cache dir.
#
#   prefix=$(scripts/windows/deps.sh | tail -n1)
#
# Environment:
#   MX_WIN_CACHE    cache dir (default ${XDG_CACHE_HOME:-$HOME/.cache}/mxbridge-win)
#   MX_WIN_OFFLINE  1: don't ask the archive, reuse the cached prefix if the toolchain still matches
#   MX_WIN_JOBS     parallel jobs inside one library's build (default: nproc)
#
# The prefix is keyed by the source versions it was built from, the mingw compiler, headers and zlib
# versions, and this script plus the toolchain file. A warm run asks the archive which versions it
# lists (apt-get update + showsrc, a few seconds) and returns the prefix if it exists for that key.
# If the archive can't be reached (or MX_WIN_OFFLINE=1) the cached prefix is reused as long as only
# the source versions are unknown; the next run that reaches the archive checks them again.
set -euo pipefail
shopt -s inherit_errexit # a failure inside $(...) ends that step too

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$script_dir/../.." && pwd)
toolchain=$repo_dir/cmake/mingw-w64-x86_64.cmake
cache=${MX_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mxbridge-win}
jobs=${MX_WIN_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
mingw_root=/usr/$triplet
cc=$triplet-gcc-posix

# Debian source packages, in the order they are fetched.
source_packages=(openssl c-ares curl utf8proc fmtlib spdlog simdjson googletest benchmark
  nlohmann-json3 libstb cpp-httplib libsignal-protocol-c sqlite3)

start_time=$(date +%s)
note() { printf 'deps.sh: %s\n' "$*" >&2; }
die() {
  note "error: $*"
  exit 1
}

[[ -f $toolchain ]] || die "toolchain file $toolchain is missing"
for tool in "$cc" "$triplet-g++-posix" "$triplet-ar" cmake ninja make perl tclsh8.6 gcc apt-get \
  dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool not found (run scripts/install-deps.sh --windows)"
done

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
exec 9>"$cache/.lock"
flock 9 || die "cannot lock $cache/.lock"

# ---------------------------------------------------------------------------------------------
# Private apt configuration: deb-src entries for this machine's release, lists and downloads under
# the cache dir. The machine's own sources and lists are never read or written.
apt_dir=$cache/apt
setup_apt() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || die "no VERSION_CODENAME in /etc/os-release"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$apt_dir/sources.list.d";
Dir::State::lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
Acquire::Retries "1";
Acquire::http::Timeout "20";
EOF
  export APT_CONFIG=$apt_dir/apt.conf
}

# Versions of a source package the archive lists, newest first.
listed_versions() {
  local pkg=$1 v sorted=() i
  while read -r v; do
    for i in "${!sorted[@]}"; do
      [[ ${sorted[i]} == "$v" ]] && continue 2
      if dpkg --compare-versions "$v" gt "${sorted[i]}"; then
        sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
        continue 2
      fi
    done
    sorted+=("$v")
  done < <(apt-cache showsrc "$pkg" 2>/dev/null |
    awk -v p="$pkg" '/^Package:/ {name = $2} /^Version:/ && name == p {print $2}')
  ((${#sorted[@]})) || die "the archive lists no source package $pkg"
  printf '%s\n' "${sorted[@]}"
}

# The index sometimes lists a version the mirror doesn't have (404). Such versions are remembered
# for a week so warm runs skip them without trying a download.
unavailable=$cache/unavailable
is_unavailable() { [[ -f $unavailable ]] && grep -qxF "$1=$2" "$unavailable"; }

# The version a fetch would pick: the newest listed one not known to be missing.
expected_version() {
  local pkg=$1 v versions
  versions=$(listed_versions "$pkg")
  while read -r v; do
    is_unavailable "$pkg" "$v" || {
      echo "$v"
      return
    }
  done <<<"$versions"
  die "every listed version of $pkg failed to download before; remove $unavailable to retry"
}

work=$cache/work
logs=$cache/logs

# Downloads the newest listed version of a source package that the mirror really has, one
# apt-get call per version, and unpacks it into $work/src/<pkg>. Prints the version.
fetch() {
  local pkg=$1 v versions dir=$work/dl/$1 log=$logs/fetch-$1.log attempt=$logs/fetch-$1.attempt
  mkdir -p "$dir"
  : >"$log"
  versions=$(listed_versions "$pkg")
  while read -r v; do
    if (cd "$dir" && apt-get source --download-only -q "$pkg=$v") >"$attempt" 2>&1; then
      cat "$attempt" >>"$log"
      rm -rf "$work/src/$pkg"
      dpkg-source -x "$dir/${pkg}_${v#*:}.dsc" "$work/src/$pkg" >>"$log" 2>&1 ||
        die "unpacking $pkg $v failed (log: $log)"
      rm -f "$attempt"
      echo "$v"
      return
    fi
    cat "$attempt" >>"$log"
    if grep -q ' 404 ' "$attempt"; then
      note "$pkg $v is listed but not on the mirror; trying an older one"
      echo "$pkg=$v" >>"$unavailable"
    fi
  done <<<"$versions"
  die "no listed version of $pkg could be downloaded (log: $log)"
}

# ---------------------------------------------------------------------------------------------
# Cache key.
host_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "package $1 is not installed"; }
toolchain_lines() {
  echo "g++-mingw-w64-x86-64-posix=$(host_version g++-mingw-w64-x86-64-posix)"
  echo "mingw-w64-x86-64-dev=$(host_version mingw-w64-x86-64-dev)"
  echo "libz-mingw-w64-dev=$(host_version libz-mingw-w64-dev)"
  echo "deps.sh=$(sha256sum <"${BASH_SOURCE[0]}" | cut -d' ' -f1)"
  echo "toolchain=$(sha256sum <"$toolchain" | cut -d' ' -f1)"
}
# manifest <source lines>: what the prefix is built from; its hash names the prefix.
manifest() {
  printf '%s\n' "$@"
  toolchain_lines
}
prefix_for() { echo "$cache/prefix-$(printf '%s\n' "$1" | sha256sum | cut -c1-16)"; }
is_complete() { [[ -f $1/.complete ]] && [[ $(cat "$1/.complete") == "$2" ]]; }

drop_other_prefixes() {
  local d
  for d in "$cache"/prefix-*; do
    [[ -e $d && $d != "$1" ]] && rm -rf "$d"
  done
  return 0
}

finish() {
  drop_other_prefixes "$1"
  note "prefix ready ($(($(date +%s) - start_time)) s)"
  echo "$1"
  exit 0
}

# Offline: reuse the cached prefix if it was built by this toolchain and script.
reuse_cached() {
  local complete sources m p
  for complete in "$cache"/prefix-*/.complete; do
    [[ -f $complete ]] || continue
    mapfile -t sources < <(grep '^source ' "$complete")
    m=$(manifest "${sources[@]}")
    p=$(prefix_for "$m")
    if is_complete "$p" "$m"; then
      note "reusing $p without checking the archive for newer sources"
      finish "$p"
    fi
  done
  return 1
}

setup_apt
if [[ ${MX_WIN_OFFLINE:-0} == 1 ]]; then
  reuse_cached || die "MX_WIN_OFFLINE=1 but no prefix in $cache matches this toolchain and script"
fi
mkdir -p "$logs"
[[ -f $unavailable ]] && find "$unavailable" -mtime +6 -delete
note "asking deb.debian.org for the source package lists"
if ! apt-get update -q --error-on=any >"$logs/apt-update.log" 2>&1; then
  note "apt-get update failed (log: $logs/apt-update.log)"
  reuse_cached || die "the archive can't be reached and no cached prefix matches (log: $logs/apt-update.log)"
fi

# Warm: the versions a fetch would get are already built.
expected=()
for pkg in "${source_packages[@]}"; do
  expected+=("source $pkg=$(expected_version "$pkg")")
done
m=$(manifest "${expected[@]}")
prefix=$(prefix_for "$m")
is_complete "$prefix" "$m" && finish "$prefix"

# ---------------------------------------------------------------------------------------------
# Cold: fetch, then build.
note "fetching sources"
rm -rf "$work" "$logs"
mkdir -p "$work/dl" "$work/src" "$work/build" "$logs"
fetched=()
declare -A version
for pkg in "${source_packages[@]}"; do
  version[$pkg]=$(fetch "$pkg")
  fetched+=("source $pkg=${version[$pkg]}")
done
m=$(manifest "${fetched[@]}")
prefix=$(prefix_for "$m")
is_complete "$prefix" "$m" && {
  rm -rf "$work"
  finish "$prefix"
}
rm -rf "$prefix"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
note "building into $prefix (logs: $logs)"

src=$work/src
build=$work/build
upstream() { # Debian version -> upstream version without repack suffix (1:1.10.0+ds-0.4 -> 1.10.0)
  local v=${1#*:}
  v=${v%-*}
  echo "${v%%[+~]*}"
}

# run LIB CMD...: runs one build step with its output in LIB's log; a failure ends the chain.
run() {
  local lib=$1
  shift
  if ! "$@" >>"$logs/$lib.log" 2>&1; then
    note "error: $lib failed in: $*"
    note "error: see $logs/$lib.log"
    exit 1
  fi
}
timed() { # timed LIB FUNCTION: runs a library's build and notes how long it took
  local t
  t=$(date +%s)
  "$2"
  note "$1 done ($(($(date +%s) - t)) s)"
}

cmake_lib() { # cmake_lib LIB SOURCE-DIR CMAKE-ARGS...
  local lib=$1 dir=$2
  shift 2
  run "$lib" cmake -S "$dir" -B "$build/$lib" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMX_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_MESSAGE=NEVER "$@"
  run "$lib" cmake --build "$build/$lib" -j "$jobs" --target install
}

# OpenSSL: libcrypto, and libssl for mxsandbox's HTTPS listener alone (curl uses Schannel for
# TLS). Kept: AES (CBC/CTR/GCM), SHA-2, HMAC, RAND, EC/DH/RSA, TLS 1.2 and 1.3; dropped: SSLv3,
# DTLS, sockets (the listener feeds TLS through memory), legacy ciphers and formats. OpenSSL
# 3.0's Configure has no no-apps/no-docs, so only the generated headers and the two libraries
# are built and copied by hand.
build_openssl() {
  local d=$src/openssl
  cd "$d" # Configure builds in the current directory
  run openssl env CC=gcc-posix "$d/Configure" mingw64 --cross-compile-prefix="$triplet-" \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    no-shared no-module no-tests no-dso no-engine no-legacy no-ui-console no-autoload-config \
    no-cms no-ts no-ocsp no-srp no-ct no-comp no-idea no-seed no-camellia no-aria no-sm2 no-sm3 \
    no-sm4 no-whirlpool no-mdc2 no-rc2 no-rc4 no-bf no-cast no-des no-dsa no-siphash no-blake2 \
    no-scrypt no-ssl no-dtls no-cmp no-rfc3779 no-psk no-srtp no-gost no-ocb no-siv \
    no-chacha no-poly1305 no-md4 no-rmd160 no-sock
  run openssl make -C "$d" -j "$jobs" build_generated
  run openssl make -C "$d" -j "$jobs" libcrypto.a libssl.a
  mkdir -p "$prefix/include/openssl"
  cp "$d"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$d/libcrypto.a" "$d/libssl.a" "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library (static)
Version: $(upstream "${version[openssl]}")
Libs: -L\${libdir} -lcrypto -lws2_32 -lgdi32 -lcrypt32
Cflags: -I\${includedir}
EOF
  cat >"$prefix/lib/pkgconfig/libssl.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-libssl
Description: OpenSSL TLS library (static)
Version: $(upstream "${version[openssl]}")
Requires.private: libcrypto
Libs: -L\${libdir} -lssl
Cflags: -I\${includedir}
EOF
}

# c-ares: upstream's own mingw makefile with its fixed Windows config (config-win32.h), which
# skips the ~200 configure checks of its CMake build. The shipped ares_build.h predates
# mingw-w64 (it wants <sys/socket.h>), so it is replaced by what the CMake build generates for
# mingw-w64. INADDRSZ comes from <arpa/nameser.h> on Linux and is missing on Windows.
build_c_ares() {
  local d=$src/c-ares
  cat >"$d/include/ares_build.h" <<'EOF'
#ifndef __CARES_BUILD_H
#define __CARES_BUILD_H
/* mingw-w64 (x86_64-w64-mingw32) */
#define CARES_TYPEOF_ARES_SOCKLEN_T socklen_t
#define CARES_TYPEOF_ARES_SSIZE_T ssize_t
#define CARES_HAVE_SYS_TYPES_H
#define CARES_HAVE_WINSOCK2_H
#define CARES_HAVE_WS2TCPIP_H
#define CARES_HAVE_WINDOWS_H
#include <sys/types.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
typedef CARES_TYPEOF_ARES_SOCKLEN_T ares_socklen_t;
typedef CARES_TYPEOF_ARES_SSIZE_T ares_ssize_t;
#endif /* __CARES_BUILD_H */
EOF
  run c-ares make -C "$d" -f Makefile.m32 -j "$jobs" src/lib/libcares.a CC="$cc" \
    AR="$triplet-ar" RANLIB="$triplet-ranlib" CARES_CFLAG_EXTRAS="-DINADDRSZ=4"
  cp "$d/src/lib/libcares.a" "$prefix/lib/"
  cp "$d"/include/ares{,_build,_dns,_nameser,_rules,_version}.h "$prefix/include/"
  # The Windows libraries go in Libs: CMake's pkg-config targets ignore Libs.private.
  cat >"$prefix/lib/pkgconfig/libcares.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: c-ares
Description: asynchronous DNS lookup library (static)
Version: $(upstream "${version[c-ares]}")
Libs: -L\${libdir} -lcares -lws2_32 -ladvapi32 -liphlpapi
Cflags: -I\${includedir} -DCARES_STATICLIB
EOF
}

# curl: static libcurl, HTTP/HTTPS only, Schannel TLS, zlib from libz-mingw-w64-dev, threaded
# resolver. Built with upstream's GCC makefile and Windows config (lib/Makefile.mk), which skips
# the CMake build's configure checks; the CMake package file is written here instead.
build_curl() {
  local d=$src/curl v
  v=$(upstream "${version[curl]}")
  mkdir -p "$d/lib/$triplet"
  run curl env CFLAGS="-O2" CPPFLAGS="-DCURL_STATICLIB -DHTTP_ONLY -DHAVE_LIBZ \
-DCURL_DISABLE_ALTSVC -DCURL_DISABLE_HSTS -DCURL_DISABLE_NTLM -DCURL_DISABLE_DOH \
-DCURL_DISABLE_NETRC" \
    make -C "$d/lib" -f Makefile.mk -j "$jobs" libcurl.a CC="$cc" AR="$triplet-ar" \
    TRIPLET="$triplet" CFG=-schannel-sspi-ipv6
  mkdir -p "$prefix/include/curl" "$prefix/lib/cmake/CURL"
  cp "$d"/include/curl/*.h "$prefix/include/curl/"
  cp "$d/lib/libcurl.a" "$prefix/lib/"
  local libs="$mingw_root/lib/libz.a;ws2_32;crypt32;bcrypt;advapi32"
  cat >"$prefix/lib/cmake/CURL/CURLConfig.cmake" <<EOF
# Static libcurl $v (HTTP/HTTPS, Schannel, zlib) built by scripts/windows/deps.sh.
get_filename_component(_curl_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "\${_curl_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_curl_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "$libs")
endif()
set(CURL_INCLUDE_DIRS "\${_curl_prefix}/include")
set(CURL_LIBRARIES CURL::libcurl)
set(CURL_VERSION_STRING $v)
unset(_curl_prefix)
EOF
  cat >"$prefix/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $v)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libcurl
Description: Library to transfer files with HTTP/HTTPS (static, Schannel)
Version: $v
Libs: -L\${libdir} -lcurl $mingw_root/lib/libz.a -lws2_32 -lcrypt32 -lbcrypt -ladvapi32
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
}

# The Signal protocol library (it carries its own Curve25519 and protobuf-c code); its .pc is
# its own.
build_signal() {
  cmake_lib signal "$src/libsignal-protocol-c" -DBUILD_TESTING=OFF
}

# SQLite: Debian's source is the full tree, so the one-file amalgamation is generated first by
# its own configure and Tcl scripts, run for the build machine; that file is then compiled for
# Windows. Extension loading is left out (nothing loads one, and it would pull in LoadLibrary).
build_sqlite() {
  local d=$src/sqlite3 b=$build/sqlite3
  mkdir -p "$b"
  (cd "$b" && run sqlite "$d/configure" --disable-tcl --disable-readline --disable-shared)
  run sqlite make -C "$b" -j "$jobs" sqlite3.c
  run sqlite "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION=1 -c "$b/sqlite3.c" \
    -o "$b/sqlite3.o"
  run sqlite "$triplet-ar" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine (static, amalgamation)
Version: $(upstream "${version[sqlite3]}")
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

build_utf8proc() {
  cmake_lib utf8proc "$src/utf8proc" -DUTF8PROC_ENABLE_TESTING=OFF -DCMAKE_C_FLAGS=-DUTF8PROC_STATIC
  # Its .pc asks for UTF8PROC_EXPORTS (dllexport); a static library wants UTF8PROC_STATIC.
  sed -i 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
}
build_fmt() { cmake_lib fmt "$src/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON; }
build_spdlog() {
  cmake_lib spdlog "$src/spdlog" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
}
build_simdjson() {
  cmake_lib simdjson "$src/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
}
build_googletest() {
  cmake_lib googletest "$src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF
}
build_benchmark() { # Google Benchmark, for the benchmarks' Windows build (build-windows.sh --bench)
  # Debian's source reads no version from git; 0.0.0 makes it take the project's own.
  cmake_lib benchmark "$src/benchmark" -DGIT_VERSION=0.0.0 -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF \
    -DBENCHMARK_ENABLE_INSTALL=ON
}
build_nlohmann() {
  cmake_lib nlohmann "$src/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}
install_headers() {
  mkdir -p "$prefix/include/stb" "$prefix/boost-include"
  cp "$src/libstb/stb_image.h" "$prefix/include/stb/"
  cp "$src/cpp-httplib/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: header-only HTTP library (without TLS and compression support)
Version: $(upstream "${version[cpp-httplib]}")
Libs: -lws2_32
Cflags: -I\${includedir}
EOF
  # Header-only Boost from the host's libboost-dev; only `boost` is exposed, never /usr/include.
  ln -s /usr/include/boost "$prefix/boost-include/boost"
}

# Three chains side by side, each using every core: OpenSSL (the longest single build), curl,
# c-ares, the Signal library and SQLite, and the small CMake ones (spdlog after fmt). While one chain runs a serial step
# (Configure, CMake's checks, ar) the others keep the cores busy.
chain_openssl() { timed openssl build_openssl; }
chain_network() {
  timed curl build_curl
  timed c-ares build_c_ares
  timed signal build_signal
  timed sqlite build_sqlite
}
chain_small() {
  timed fmt build_fmt
  timed spdlog build_spdlog
  timed googletest build_googletest
  timed benchmark build_benchmark
  timed simdjson build_simdjson
  timed utf8proc build_utf8proc
  timed nlohmann build_nlohmann
  timed headers install_headers
}

set -m # each chain in its own process group, so an interrupted run can stop it whole
pids=()
for chain in chain_openssl chain_network chain_small; do
  "$chain" &
  pids+=($!)
done
stop_chains() {
  local pid
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_chains EXIT
trap 'exit 130' INT TERM
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
trap - EXIT INT TERM
set +m
((failed == 0)) || die "the dependency build failed; logs are in $logs, sources in $work"

[[ -f $prefix/lib/libcrypto.a && -f $prefix/lib/libssl.a && -f $prefix/lib/libcurl.a && -f $prefix/lib/libcares.a &&
  -f $prefix/lib/libsignal-protocol-c.a && -f $prefix/lib/libsqlite3.a ]] ||
  die "the build finished without installing every library (logs: $logs)"
rm -rf "$work" "${prefix:?}/share/doc" "${prefix:?}/bin"
printf '%s\n' "$m" >"$prefix/.complete"
finish "$prefix"
