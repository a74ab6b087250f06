#!/usr/bin/env bash
# Embeds the bundled example event table with Tessel_Script.
#   scripts/demo.sh [build folder]
# Writes <build>/example_events.csv (20,000 generated cytometry events, ten
# channels, event number last) and its embedding table <build>/example_embedding.csv.
set -euo pipefail
build="${1:-build}"
events="$build/example_events.csv"
embedding="$build/example_embedding.csv"

"$build/bin/make_event_table" "$events"
echo "Example event table: $events"
head -n 3 "$events"
echo

"$build/bin/Tessel_Script" -i "$events" -o "$embedding" -r demo --seed 1
echo
echo "Embedding table: $embedding (first lines)"
head -n 5 "$embedding"
