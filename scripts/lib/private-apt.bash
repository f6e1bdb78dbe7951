# Sourced by the set-up scripts: apt run through a private configuration, so that packages and
# sources of another Debian release are fetched without touching the system's own sources or
# state. What it fetches is checked by apt against the release's signed indexes.

# The Debian mirror this machine already uses, read from its own apt sources.
system_mirror() {
    local uri
    uri=$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk '{print $2}' | grep -v -- '-security' | head -n 1 || true)
    if [ -z "$uri" ]; then
        uri=$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
              | sed -E 's/^deb (\[[^]]*\] )?//' | awk '{print $1}' | grep -v -- '-security' | head -n 1 || true)
    fi
    [ -n "$uri" ] || { echo "no Debian mirror found in the apt sources" >&2; return 1; }
    printf '%s\n' "${uri%/}"
}

# private_apt WORK TYPES SUITE COMMAND [ARGS...]
# Runs apt-get COMMAND with sources of TYPES ("deb" or "deb-src") from SUITE on this machine's
# mirror, keeping lists and downloads under WORK. The first call for a WORK folder writes its
# configuration; run "update" before anything else.
private_apt() {
    local work=$1 types=$2 suite=$3
    shift 3
    if [ ! -f "$work/etc/sources.list.d/private.sources" ]; then
        local mirror
        mirror=$(system_mirror) || return 1
        mkdir -p "$work/etc/apt.conf.d" "$work/etc/preferences.d" "$work/etc/sources.list.d" \
                 "$work/state/lists/partial" "$work/cache/archives/partial"
        cat > "$work/etc/sources.list.d/private.sources" <<SOURCES
Types: $types
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    fi
    local apt_opts=(
        -o "Dir::Etc::SourceList=/dev/null"
        -o "Dir::Etc::SourceParts=$work/etc/sources.list.d"
        -o "Dir::Etc::Parts=$work/etc/apt.conf.d"
        -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
        -o "Dir::State::Lists=$work/state/lists"
        -o "Dir::State::status=/dev/null"
        -o "Dir::Cache=$work/cache"
        -o "Debug::NoLocking=1"
        -o "APT::Architecture=$(dpkg --print-architecture)"
    )
    # apt drops to its own user for downloads; that user cannot write into our private folder.
    [ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")
    apt-get "${apt_opts[@]}" "$@"
}
