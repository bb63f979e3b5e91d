#!/usr/bin/env bash
# Installs Ravenpost as a user would and uses it as a consumer would:
#   scripts/install_test.sh [DIR]     (DIR defaults to build/install-test; kept for reuse)
# A build configured with the defaults (no tests or benchmarks, to save time) is installed into
# a scratch prefix; a consumer built with find_package and one built with pkg-config run; every
# installed header compiles alone; the manual page renders with man -l; cpack makes the .deb,
# which is unpacked into a scratch root and its program run. Needs no network and no servers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/install-test}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
build="$dir/build"
prefix="$dir/prefix"
cxx="${CXX:-c++}"

fail() { echo "install test: $*" >&2; exit 1; }
step() { echo "== install test: $*"; }

step "configure and build with the defaults"
rm -f "$build/CMakeCache.txt"  # a fresh configure; objects that still fit are reused
cmake -S "$root" -B "$build" -G Ninja -DRAVENPOST_TESTS=OFF -DRAVENPOST_BENCH=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null

step "install into a scratch prefix"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
[[ -x "$prefix/bin/ravenpost" ]] || fail "no bin/ravenpost"
[[ -f "$prefix/share/man/man1/ravenpost.1" ]] || fail "no manual page"
[[ -f "$prefix/include/ravenpost/ravenpost.h" ]] || fail "no umbrella header"
unit="$prefix/lib/systemd/user/ravenpost-flush.service"
[[ -f "$prefix/lib/systemd/user/ravenpost-flush.timer" && -f "$unit" ]] || fail "no flush timer"
grep -qx "ExecStart=$prefix/bin/ravenpost --flush" "$unit" ||
  fail "the flush service does not run the installed program: $(grep ExecStart "$unit")"
version=$(sed -n 's/^#define RAVENPOST_VERSION "\(.*\)"$/\1/p' "$prefix/include/ravenpost/version.h")
[[ -n "$version" ]] || fail "no version in ravenpost/version.h"
expected="ravenpost $version cmF2ZW5wb3N0 linked"
# Linked with the static library the program needs no search path of its own, and one would
# only send the loader looking in other folders first on every start.
if readelf -d "$prefix/bin/ravenpost" | grep -Eq 'RUNPATH|RPATH'; then
  fail "bin/ravenpost carries a library search path: $(readelf -d "$prefix/bin/ravenpost" | grep -E 'RUNPATH|RPATH')"
fi

step "OpenSSL is loaded when TLS is first used, not at every start"
# A run without TLS would pay for binding all of OpenSSL; so neither the program nor a
# consumer of the library links it (the consumers below are built without it).
if readelf -d "$prefix/bin/ravenpost" | grep -Eq 'NEEDED.*lib(ssl|crypto)'; then
  fail "bin/ravenpost links OpenSSL: $(readelf -d "$prefix/bin/ravenpost" | grep NEEDED)"
fi
pc_requires=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --print-requires --print-requires-private ravenpost)
[[ "$pc_requires" != *libssl* ]] || fail "ravenpost.pc still requires OpenSSL: '$pc_requires'"

step "a consumer built with find_package(ravenpost)"
rm -rf "$dir/cmake-consumer"
cmake -S "$root/tests/install" -B "$dir/cmake-consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$dir/cmake-consumer" >/dev/null
out=$("$dir/cmake-consumer/consumer")
[[ "$out" == "$expected" ]] || fail "find_package consumer printed '$out', not '$expected'"

step "the README's example sends a message"
# The example in the README is this file, word for word, so that it cannot fall behind.
sed -n '/^```cpp$/,/^```$/p' "$root/README.md" | sed '1d;$d' >"$dir/readme-example.cpp"
diff -u "$root/tests/install/send_example.cpp" "$dir/readme-example.cpp" >&2 ||
  fail "the README's example is not tests/install/send_example.cpp"
rm -f "$dir/received"
coproc server { python3 "$root/tests/install/one_message_server.py" "$dir/received"; }
read -r -t 30 port <&"${server[0]}" || fail "the scripted server did not start"
"$dir/cmake-consumer/send_example" 127.0.0.1 "$port" || fail "the example did not send its message"
wait "$server_PID" || fail "the scripted server failed"
grep -q '^Hello from Ravenpost\.' "$dir/received" || fail "the server got no text: $(cat "$dir/received")"
grep -qi '^subject: Hello' "$dir/received" || fail "the server got no subject: $(cat "$dir/received")"

step "a consumer built with pkg-config"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ravenpost)
# shellcheck disable=SC2086
"$cxx" -std=c++20 -O2 -o "$dir/pc-consumer" "$root/tests/install/consumer.cpp" $flags
out=$("$dir/pc-consumer")
[[ "$out" == "$expected" ]] || fail "pkg-config consumer printed '$out', not '$expected'"

step "every installed header compiles alone"
(cd "$prefix/include" && find ravenpost -name '*.h' | sort) >"$dir/headers"
[[ -s "$dir/headers" ]] || fail "no headers installed"
# shellcheck disable=SC2016
xargs -P2 -I{} sh -c 'printf "#include <%s>\n" "$1" |
  "$2" -std=c++20 -O2 -Wall -Wextra -Werror -fsyntax-only -I"$3" -x c++ - ||
  { echo "install test: $1 does not compile alone" >&2; exit 255; }' \
  sh {} "$cxx" "$prefix/include" <"$dir/headers"

step "the system's byte-order macros survive our headers, included before or after"
for order in system-first ravenpost-first; do
  system='#include <arpa/inet.h>'
  ours='#include <ravenpost/ravenpost.h>'
  if [[ $order == system-first ]]; then first=$system; second=$ours; else first=$ours; second=$system; fi
  printf '%s\n%s\n%s\n' "$first" "$second" \
    'int main() { ravenpost::BindSocketApi(); return htons(0x1234) == (ravenpost::socketApi.htons)(0x1234) ? 0 : 1; }' \
    >"$dir/macros.cpp"
  "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -I"$prefix/include" -o "$dir/macros" \
    "$dir/macros.cpp" -L"$prefix/lib" -lravenpost || fail "htons with $order does not compile"
  "$dir/macros" || fail "htons with $order gives a wrong value"
done

step "the manual page renders"
warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/ravenpost.1" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || fail "man -l warns: $warnings"
MANWIDTH=80 man -l "$prefix/share/man/man1/ravenpost.1" | grep -q '^NAME' || fail "man -l shows no NAME"

step "the Debian package"
rm -rf "$dir/deb"
(cd "$build" && cpack -G DEB -B "$dir/deb" >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$dir"/deb/*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/ravenpost ./usr/share/man/man1/ravenpost.1 ./usr/include/ravenpost/ravenpost.h \
            ./usr/lib/pkgconfig/ravenpost.pc ./usr/lib/cmake/ravenpost/ravenpostConfig.cmake; do
  grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
grep -Eq ' ./usr/lib/libravenpost\.(a|so)$' <<<"$contents" || fail "the package lacks the library"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "the package declares no dependency on libc6: '$depends'"
[[ "$depends" == *libssl3* ]] || fail "the package declares no dependency on libssl3: '$depends'"
# What dpkg would say on installing it here (dependencies met), without installing it.
dpkg --dry-run -i "$deb" >/dev/null || fail "dpkg would not install the package"
rm -rf "$dir/deb-root"
dpkg-deb -x "$deb" "$dir/deb-root"
packaged=$("$dir/deb-root/usr/bin/ravenpost" --version 2>&1) ||
  fail "the packaged program's --version failed: $packaged"
[[ "$packaged" == "ravenpost $version"* ]] || fail "the packaged program says '$packaged'"
set +e
usage=$("$dir/deb-root/usr/bin/ravenpost" 2>&1)
status=$?
set -e
[[ $status -eq 2 && "$usage" == *USAGE* ]] || fail "the packaged program did not print its usage (status $status): $usage"

echo "install test: all passed ($deb)"
