# One fit on the pooled subsample: the shared map, saved as a model, its picture
# and its page (gates drawn on the overview apply to every placed file).


rule fit:
    input:
        f"{OUT}/work/pooled.csv",
    output:
        model=f"{OUT}/model.tessel",
        table=f"{OUT}/work/pooled.tessel.csv",
        picture=f"{OUT}/overview.png",
        page=f"{OUT}/overview.html",
    log:
        f"{OUT}/logs/fit.log",
    benchmark:
        f"{OUT}/benchmarks/fit.tsv"
    threads: THREADS
    resources:
        mem_mb=fit_mem_mb,
        runtime=fit_runtime,
    params:
        title=lambda wc: shlex.quote(f"pooled sample of {len(FILES)} files"),
    # The pooled table starts with the Source column (file and event), which the
    # fitted table writes back, so each fitted point can be traced to its event.
    shell:
        "{TOOL} --isOmnyra -i {input:q} -o {output.table:q} -r cohort --seed {SEED} --threads {threads}"
        " {ARCSINH} --save-model {output.model:q} --plot {output.picture:q} {FRAME} --plot-title {params.title}"
        " --html {output.page:q}"
        " > {log:q} 2>&1"
