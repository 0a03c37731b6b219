#!/bin/sh
# The bench kit's ups-host with the kit's own jsoncpp, SQLite and TOML libraries
# (lib/) ahead of the controller's, for controllers that lack them or have
# other versions. Arguments go to ups-host unchanged.
here="$(cd "$(dirname "$0")" && pwd)"
LD_LIBRARY_PATH="$here/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" exec "$here/ups-host" "$@"
