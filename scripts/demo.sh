#!/usr/bin/env bash
# Embeds the bundled example flow file with Tessel_Script's default options.
#   scripts/demo.sh [build folder]
# Writes <build>/example_events.fcs (20,000 generated flow cytometry events:
# scatter, eight fluorescence markers with a spillover matrix, Time), its
# embedding table <build>/example_embedding.csv and the picture
# <build>/example_layout.png (coloured by CD4).
set -euo pipefail
build="${1:-build}"
events="$build/example_events.fcs"
embedding="$build/example_embedding.csv"
picture="$build/example_layout.png"

"$build/bin/make_event_table" "$events"
echo "Example flow file: $events"
echo

"$build/bin/Tessel_Script" -i "$events" -o "$embedding" -r demo --seed 1 --plot "$picture" --plot-color CD4
echo
echo "Embedding table: $embedding (first lines)"
head -n 5 "$embedding"
echo "Picture: $picture"
