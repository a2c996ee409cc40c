#!/usr/bin/env bash
# The installation layout and the Debian package, checked from the outside.
#   package_test.sh BUILD_DIR CMAKE CPACK
# BUILD_DIR is a configured and built tree. The .deb is made from it with
# cpack (which installs what is already built and compiles nothing), unless
# QEL_PACKAGE_DEB names a .deb to check instead, e.g. the release one:
#   QEL_PACKAGE_DEB=$(scripts/package) ctest --test-dir build-test -R PackageInstall
# Nothing outside a temporary directory is touched: the package is unpacked
# there, and (as root) installed, reinstalled and purged by dpkg --root there,
# with the maintainer scripts' systemd calls confined to that root. lintian
# (scripts/setup test installs it) must find no error or warning; the manual
# pages must be there, so go-md2man must be installed when BUILD_DIR is
# configured.
set -euo pipefail

build=$1 cmake=$2 cpack=$3
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

examples=()
for f in "$src"/examples/*.qel "$src"/examples/*.txt; do examples+=("$(basename "$f")"); done
[ ${#examples[@]} -gt 0 ] || fail "no examples/*.qel in $src"

# What a plain install and the package both lay down under their prefix,
# besides the executable: path below the prefix, then the source it is
# (".gz": that source compressed; "-": generated, checked further below).
docs=(
  "share/doc/qel/language.md docs/language.md"
  "share/doc/qel/operations.md docs/operations.md"
  "share/doc/qel/editors.md docs/editors.md"
  "share/doc/qel/development.md docs/development.md"
  "share/doc/qel/benchmarks.md docs/benchmarks.md"
  "share/doc/qel/README.md README.md"
  "share/doc/qel/copyright packaging/debian/copyright"
  "share/doc/qel/changelog.gz packaging/debian/changelog.gz"
  "share/man/man1/qel.1.gz -"
  "share/man/man5/qel-policy.5.gz -"
  "share/bash-completion/completions/qel packaging/bash-completion/qel"
)
for e in "${examples[@]}"; do docs+=("share/doc/qel/examples/$e examples/$e"); done
# check_docs PREFIX: each of them there, and the same as its source.
check_docs() {
  local entry path source
  for entry in "${docs[@]}"; do
    read -r path source <<<"$entry"
    [ -f "$1/$path" ] || fail "$path missing"
    case $source in
      -) ;;
      *.gz) gzip -dc "$1/$path" | cmp -s "$src/${source%.gz}" - || fail "$path is not ${source%.gz}" ;;
      *) cmp -s "$src/$source" "$1/$path" || fail "$path differs from $source" ;;
    esac
  done
}

# The listing the default policy compiles to: one listener that accepts.
expected_listing=$'== AcceptAll ==\n0000 OP_ACCEPT\n0001 OP_RETURN'

# ---------------------------------------------------------------------------
step "cmake --install into a prefix"
# Staged under DESTDIR, so that even a rule with an absolute destination
# lands in the temporary directory and shows up below.
stage=$work/stage
prefix=$stage/opt/qel
DESTDIR=$stage "$cmake" --install "$build" --prefix /opt/qel >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
[ -x "$prefix/bin/qel" ] || fail "bin/qel missing or not executable"
check_docs "$prefix"
# The unit and the default policy are the package's: a plain install lays
# down nothing outside its prefix (no /etc/qel, no /lib/systemd).
outside=$(cd "$stage" && find . -type f ! -path './opt/qel/*')
[ -z "$outside" ] || fail "cmake --install wrote outside its prefix: $outside"
[ -z "$(find "$prefix" -name qel.service)" ] || fail "cmake --install laid down the unit"

# ---------------------------------------------------------------------------
deb=${QEL_PACKAGE_DEB:-}
if [ -z "$deb" ]; then
  step "cpack -G DEB from $build"
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  debs=("$work"/deb/qel_*.deb)
  [ -f "${debs[0]}" ] || fail "cpack made no qel_*.deb"
  deb=${debs[0]}
fi
step "checking $(basename "$deb")"

# Every regular file in the package, with its mode and owner, and nothing else.
{
  echo "-rw-r--r-- root/root ./etc/qel/policy.qel"
  echo "-rw-r--r-- root/root ./lib/systemd/system/qel.service"
  echo "-rw-r--r-- root/root ./lib/systemd/system/qel@.service"
  echo "-rwxr-xr-x root/root ./usr/bin/qel"
  for entry in "${docs[@]}"; do echo "-rw-r--r-- root/root ./usr/${entry%% *}"; done
} | sort >"$work/want.files"
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $2, $6}' | sort >"$work/got.files"
diff -u "$work/want.files" "$work/got.files" >&2 || fail "package contents differ (- wanted, + found)"

[ "$(dpkg-deb -f "$deb" Package)" = qel ] || fail "Package is not qel"
arch=$(dpkg --print-architecture)
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libre2-9 libsimdjson14 liburing2 libprometheus-cpp-pull1.0; do
  grep -Eq "(^|, )${lib//+/\\+}( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/qel/policy.qel ] ||
  fail "conffiles is not exactly /etc/qel/policy.qel"
for s in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$s" 2>/dev/null | grep -q '^-rwxr-xr-x' ||
    fail "maintainer script $s missing or not executable"
done

# ---------------------------------------------------------------------------
step "unpacking and running the packaged qel"
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in lib/systemd/system/qel.service etc/qel/policy.qel; do
  cmp -s "$src/packaging/$(basename "$f")" "$root/$f" || fail "/$f differs from packaging/"
done
# The template unit is the unit, serving /etc/qel/NAME.qel under its own name.
sed -e 's|/etc/qel/policy.qel|/etc/qel/%i.qel|g' \
  -e 's|^Description=qel TCP connection policy server$|& for /etc/qel/%i.qel|' \
  -e 's|^SyslogIdentifier=qel$|SyslogIdentifier=qel-%i|' "$src/packaging/qel.service" |
  cmp -s - "$root/lib/systemd/system/qel@.service" ||
  fail "qel@.service is not qel.service made a template"
check_docs "$root/usr"
grep -qx '@listen 8080' "$root/etc/qel/policy.qel" || fail "default policy does not listen on 8080"
listing=$("$root/usr/bin/qel" disasm "$root/etc/qel/policy.qel") ||
  fail "installed qel disasm failed on the installed policy"
[ "$listing" = "$expected_listing" ] ||
  fail "listing of the installed policy:"$'\n'"$listing"$'\n'"wanted:"$'\n'"$expected_listing"
for e in "${examples[@]}"; do
  [[ $e == *.qel ]] || continue
  out=$("$root/usr/bin/qel" disasm "$root/usr/share/doc/qel/examples/$e") ||
    fail "installed qel disasm failed on examples/$e"
  [[ $out == "== "* ]] || fail "no listing for examples/$e"
  # Each installed example finds what it reads beside it (set files).
  "$root/usr/bin/qel" check "$root/usr/share/doc/qel/examples/$e" >/dev/null ||
    fail "installed qel check failed on examples/$e"
done

# The unit runs what the package installs, as systemd reads it.
unit=$root/lib/systemd/system/qel.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r bin cmd policy extra <<<"$exec_start"
[[ $cmd == run && -z ${extra:-} ]] || fail "unexpected ExecStart=$exec_start"
[ -x "$root$bin" ] || fail "ExecStart's $bin is not in the package"
[ -f "$root$policy" ] || fail "ExecStart's $policy is not in the package"
# Before start and before reload the unit checks the policy; the shipped one passes.
checks=$(sed -n 's/^ExecStartPre=//p; s/^ExecReload=\(.*qel check.*\)/\1/p' "$unit")
[ "$(wc -l <<<"$checks")" -eq 2 ] || fail "expected a check before start and before reload"
# Before a reload, with --reload: what the server would refuse fails it too.
while read -r bin cmd args; do
  read -ra args <<<"$args"
  file=${args[-1]}
  options=("${args[@]:0:${#args[@]}-1}")
  [[ $cmd == check && $file == "$policy" ]] || fail "unexpected check: $bin $cmd ${args[*]}"
  [[ ${#options[@]} -eq 0 || ${options[*]} == --reload ]] || fail "unexpected options: ${options[*]}"
  "$root$bin" check "${options[@]}" "$root$file" >/dev/null ||
    fail "the shipped policy does not pass qel check ${options[*]}"
done <<<"$checks"
grep -q '^ExecReload=/usr/bin/qel check --reload ' "$unit" ||
  fail "the reload's check does not ask what a reload refuses (--reload)"
if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  vroot=$work/vroot
  mkdir -p "$vroot/lib/systemd/system" "$vroot/bin"
  cp -a "$root/." "$vroot/"
  cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$vroot/lib/systemd/system/"
  cp /bin/kill "$vroot/bin/kill"
  # verify reports bad lines on its output and still exits 0: both must be clean.
  # It also asks man(1) for each man: page the unit names: those of the package.
  cp "$root/etc/qel/policy.qel" "$vroot/etc/qel/gate.qel"
  if ! out=$(MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" qel.service \
    qel@gate.service 2>&1) ||
    [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze not found: the unit is not verified"
fi

# ---------------------------------------------------------------------------
step "one version: the package's, the changelog's, qel --version's, the manual's"
version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(sed -n '1s/^qel (\([^)]*\)).*/\1/p' "$src/packaging/debian/changelog")
[ "$changelog_version" = "$version" ] ||
  fail "packaging/debian/changelog is at $changelog_version, the package at $version"
[ "$("$root/usr/bin/qel" --version)" = "qel $version" ] || fail "qel --version is not qel $version"
for page in man1/qel.1 man5/qel-policy.5; do
  gzip -dc "$root/usr/share/man/$page.gz" | grep -q "^\.TH .* \"qel $version\"" ||
    fail "$page is not headed with qel $version"
done

step "the manual pages cover the commands and the checks"
qel1=$(gzip -dc "$root/usr/share/man/man1/qel.1.gz")
for word in $("$root/usr/bin/qel" --help | sed -n '/^Commands:/,/^$/s/^  \([^ ]*\).*/\1/p' | tr '|' ' '); do
  grep -qF "\\fB$word\\fP" <<<"$qel1" || fail "qel(1) has no entry for the command $word"
done
policy5=$(gzip -dc "$root/usr/share/man/man5/qel-policy.5.gz")
for code in $(sed -n 's/^### //p' "$src/docs/language.md"); do
  grep -qF "\\fB$code\\fP" <<<"$policy5" || fail "qel-policy(5) does not name the check $code"
done

step "bash completion"
comp=$work/comp
mkdir -p "$comp/dir"
touch "$comp/a.qel" "$comp/b.txt"
# offered WORD...: what completing the last word offers, sorted, on one line.
offered() {
  (cd "$comp" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _qel; printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/qel" "$@") |
    LC_ALL=C sort | paste -sd ' ' | sed 's/^ *//'
}
# The words after "qel" (a trailing blank: a new, empty word) | what is offered.
while IFS='|' read -r line want; do
  read -ra words <<<"$line"
  [[ -z $line || $line == *' ' ]] && words+=("")
  got=$(offered qel "${words[@]}")
  [ "$got" = "$want" ] || fail "completing 'qel $line': got '$got', wanted '$want'"
done <<'CASES'
|--help --version check disasm fmt lsp run
f|fmt
--v|--version
fmt --|--check
check -|--reload --strict
check --r|--reload
run -|
run |a.qel dir
disasm d|dir
check --strict |a.qel dir
run a.qel |
fmt a.qel -|--check
lsp |
--help |
CASES

if command -v lintian >/dev/null; then
  step "lintian"
  # Errors and warnings fail; informational tags are shown but pass.
  status=0
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  out=$(grep -v '^running with root privileges' <<<"$out" || true)
  [ "$status" -eq 0 ] || fail "lintian:"$'\n'"$out"
  [ -z "$out" ] || echo "$out"
else
  echo "lintian not found: the package is not linted"
fi

# ---------------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: dpkg --root install, upgrade and purge skipped"
  echo "package test passed"
  exit 0
fi
step "dpkg --root: install, operator's changes, remove, reinstall, purge"
droot=$work/droot
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
# The maintainer scripts run outside the root (chrootless), with DPKG_ROOT
# set. deb-systemd-helper keeps to DPKG_ROOT; the stubs below make sure it
# gets it, and stand in for systemctl and deb-systemd-invoke, which would act
# on this machine's systemd where one runs.
stubs=$work/stubs
mkdir -p "$stubs"
calls=$work/calls
: >"$calls"
for c in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$c" "$calls" >"$stubs/$c"
done
real_dsh=$(command -v deb-systemd-helper || true)
if [ -n "$real_dsh" ]; then
  cat >"$stubs/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$calls"
[ "\$DPKG_ROOT" = "$droot" ] || { echo "DPKG_ROOT not set" >&2; exit 99; }
exec "$real_dsh" "\$@"
EOF
fi
chmod 755 "$stubs"/*
dpkg_root() {
  PATH="$stubs:$PATH" dpkg --root="$droot" --force-script-chrootless --force-depends \
    --log=/dev/null "$@" </dev/null >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
wants=$droot/etc/systemd/system/multi-user.target.wants/qel.service

dpkg_root -i "$deb"
dpkg --root="$droot" -s qel | grep -q '^Status: install ok installed' || fail "qel not installed"
dpkg --root="$droot" -s qel | grep -q '^ /etc/qel/policy.qel [0-9a-f]\{32\}$' ||
  fail "dpkg does not list /etc/qel/policy.qel among the conffiles"
[[ ! -e $wants && ! -L $wants ]] || fail "installing enabled the service"
if grep -Eq '(^deb-systemd-helper enable|^deb-systemd-invoke (start|restart)|^systemctl .*(enable|start))' "$calls"; then
  fail "installing enabled or started the service:"$'\n'"$(cat "$calls")"
fi
if [ -n "$real_dsh" ]; then
  grep -q 'deb-systemd-helper update-state qel.service' "$calls" ||
    fail "the postinst did not record the unit's state"
  [ -f "$droot/var/lib/systemd/deb-systemd-helper-enabled/qel.service.dsh-also" ] ||
    fail "deb-systemd-helper's state is not inside the root"
fi

# The operator edits the policy and enables the service; a remove and a
# reinstall keep both, and a purge takes everything away.
echo '// local change' >>"$droot/etc/qel/policy.qel"
mkdir -p "$(dirname "$wants")"
ln -s /lib/systemd/system/qel.service "$wants"
dpkg_root -r qel
[ ! -e "$droot/usr/bin/qel" ] || fail "remove left /usr/bin/qel"
dpkg_root -i "$deb"
dpkg_root -i "$deb"
[ "$(tail -n 1 "$droot/etc/qel/policy.qel")" = '// local change' ] ||
  fail "reinstalling replaced the edited /etc/qel/policy.qel"
[ -L "$wants" ] || fail "reinstalling lost the operator's enable"
dpkg_root -P qel
left=$(cd "$droot" && find . \( -type f -o -type l \) ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "purge left files behind: $left"

echo "package test passed"
