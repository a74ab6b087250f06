# Gates counted in every file placed on the shared map (--config gates=FILE.xml,
# e.g. gates drawn on the overview page): per file, the tool places the events
# again with the gates (seeded, so on the same layout as {stem}.tessel.csv) and
# writes each gate's count and shares and a membership column per gate; then
# one table of every file and gate.

GATES = os.path.abspath(str(config["gates"])) if str(config.get("gates") or "") else ""
GATE_TARGETS = [f"{OUT}/gates.csv"] if GATES else []


if GATES:

    rule gate_counts:
        input:
            table=lambda wc: FILES[wc.stem][0],
            model=f"{OUT}/model.tessel",
            gates=GATES,
        wildcard_constraints:
            stem="|".join(re.escape(s) for s in FILES),
        output:
            counts=f"{OUT}/gates/{{stem}}.counts.csv",
            members=f"{OUT}/gates/{{stem}}.members.csv",
        log:
            f"{OUT}/logs/gates/{{stem}}.log",
        benchmark:
            f"{OUT}/benchmarks/gates/{{stem}}.tsv"
        threads: THREADS
        shell:
            "{TOOL} -i {input.table:q} -o {output.members:q} -r cohort --model {input.model:q} --seed {SEED}"
            " --threads {threads} {CHANNELS} {ARCSINH} --gates {input.gates:q} --gate-table {output.counts:q}"
            " > {log:q} 2>&1"


    rule gate_table:
        input:
            [f"{OUT}/gates/{stem}.counts.csv" for stem in FILES],
        output:
            f"{OUT}/gates.csv",
        log:
            f"{OUT}/logs/gate_table.log",
        run:
            fd, temp = tempfile.mkstemp(dir=os.path.dirname(output[0]), prefix=".gates.csv.")
            try:
                with os.fdopen(fd, "w", newline="") as out:
                    table = csv.writer(out, lineterminator="\r\n")
                    table.writerow(["file", "gate", "parent", "events", "share_of_parent", "share_of_file"])
                    for stem in FILES:
                        with open(f"{OUT}/gates/{stem}.counts.csv", newline="") as counts:
                            rows = list(csv.reader(counts))
                        for row in rows[1:]:
                            table.writerow([os.path.basename(FILES[stem][0])] + row)
                os.replace(temp, output[0])
            except BaseException:
                os.unlink(temp)
                raise
            with open(log[0], "w") as note:
                note.write(f"{len(FILES)} files counted\n")
