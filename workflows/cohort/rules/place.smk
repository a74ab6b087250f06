# Every event of every file placed on the shared map, one job per file.


rule place_csv:
    input:
        table=lambda wc: FILES[wc.stem][0],
        model=f"{OUT}/model.tessel",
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
    shell:
        "{TOOL} -i {input.table:q} -o {output.table:q} -r cohort --model {input.model:q} --seed {SEED}"
        " --threads {threads} {CHANNELS} {ARCSINH} --plot {output.picture:q}"
        " --html {output.page:q} > {log:q} 2>&1"


rule place_fcs:
    input:
        table=lambda wc: FILES[wc.stem][0],
        model=f"{OUT}/model.tessel",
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
    shell:
        "{TOOL} -i {input.table:q} -o {output.fcs:q} --table {output.table:q} -r cohort --model {input.model:q}"
        " --seed {SEED} --threads {threads} {CHANNELS} {ARCSINH} --plot {output.picture:q}"
        " --html {output.page:q} > {log:q} 2>&1"
