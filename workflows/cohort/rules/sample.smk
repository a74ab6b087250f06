# A seeded subsample of every file, then the pooled fitting table.

# Pooling copies a few small files: not worth a cluster job of its own.
localrules:
    pool,


rule sample:
    input:
        lambda wc: FILES[wc.stem][0],
    output:
        f"{OUT}/work/samples/{{stem}}.csv",
    log:
        f"{OUT}/logs/sample/{{stem}}.log",
    benchmark:
        f"{OUT}/benchmarks/sample/{{stem}}.tsv"
    threads: 1
    # Sampling takes well under a second per file, far less than starting a
    # cluster job: the cluster profile runs them in groups (group-components).
    group:
        "samples"
    resources:
        mem_mb=sample_mem_mb,
        runtime=10,
    # A file that cannot be read leaves an empty sample, so the other files
    # still make the map; its own placement then fails with the tool's message.
    shell:
        "{TOOL} --sample {PER_FILE} --seed {SEED} {CHANNELS} -i {input:q} -o {output:q} > {log:q} 2>&1"
        " || {{ echo 'sample left out: the file could not be read' >> {log:q}; : > {output:q}; }}"


rule pool:
    input:
        [f"{OUT}/work/samples/{stem}.csv" for stem in FILES],
    output:
        f"{OUT}/work/pooled.csv",
    log:
        f"{OUT}/logs/pool.log",
    run:
        header, used = None, []
        fd, temp = tempfile.mkstemp(dir=os.path.dirname(output[0]), prefix=".pooled.csv.")
        try:
            with os.fdopen(fd, "w", newline="") as out, open(log[0], "w") as note:
                for path in input:
                    with open(path, newline="") as sample:
                        first = sample.readline()
                        if not first:
                            note.write(f"{os.path.basename(path)}: empty sample, left out\n")
                            continue
                        names = next(csv.reader([first]))
                        if header is None:
                            header, reference = names, path
                            out.write(first)
                        elif names != header:
                            # Same channels in the same order, or the map would mix measurements.
                            k = next((k for k in range(min(len(names), len(header))) if names[k] != header[k]),
                                     min(len(names), len(header)))
                            theirs = names[k] if k < len(names) else "(none)"
                            ours = header[k] if k < len(header) else "(none)"
                            raise WorkflowError(
                                f"{os.path.basename(path)}: channel {k} is '{theirs}' where "
                                f"{os.path.basename(reference)} has '{ours}'; every file needs the same channels"
                            )
                        shutil.copyfileobj(sample, out)
                        used.append(path)
                if not used:
                    raise WorkflowError("no file gave a sample; see the logs under logs/sample/")
                note.write(f"pooled {len(used)} samples\n")
            os.replace(temp, output[0])
        finally:
            if os.path.exists(temp):
                os.unlink(temp)
