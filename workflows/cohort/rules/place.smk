# Every event of every file placed on the shared map, one job per file, each
# picture on the map's frame.


rule place_csv:
    input:
        table=lambda wc: FILES[wc.stem][0],
        model=MODEL,
    output:
        table=f"{OUT}/{{stem}}.tessel.csv",
        picture=f"{OUT}/{{stem}}.png",
        page=f"{OUT}/{{stem}}.html",
    wildcard_constraints:
        stem=CSV_STEMS,
    log:
        f"{OUT}/logs/place/{{stem}}.log",
    benchmark:
        f"{OUT}/benchmarks/place/{{stem}}.tsv"
    threads: THREADS
    resources:
        mem_mb=place_mem_mb,
        runtime=place_runtime,
    shell:
        "{TOOL} -i {input.table:q} -o {output.table:q} -r cohort --model {input.model:q} --seed {SEED}"
        " --threads {threads} {CHANNELS} {ARCSINH} --plot {output.picture:q} {FRAME}"
        " --html {output.page:q} > {log:q} 2>&1"


rule place_fcs:
    input:
        table=lambda wc: FILES[wc.stem][0],
        model=MODEL,
    output:
        table=f"{OUT}/{{stem}}.tessel.csv",
        fcs=f"{OUT}/{{stem}}.tessel.fcs",
        picture=f"{OUT}/{{stem}}.png",
        page=f"{OUT}/{{stem}}.html",
    wildcard_constraints:
        stem=FCS_STEMS,
    log:
        f"{OUT}/logs/place/{{stem}}.log",
    benchmark:
        f"{OUT}/benchmarks/place/{{stem}}.tsv"
    threads: THREADS
    resources:
        mem_mb=place_mem_mb,
        runtime=place_runtime,
    shell:
        "{TOOL} -i {input.table:q} -o {output.fcs:q} --table {output.table:q} -r cohort --model {input.model:q}"
        " --seed {SEED} --threads {threads} {CHANNELS} {ARCSINH} --plot {output.picture:q} {FRAME}"
        " --html {output.page:q} > {log:q} 2>&1"
