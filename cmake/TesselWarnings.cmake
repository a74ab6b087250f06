# The warning flags of the project's own code, written once: every target built
# from the project's sources (library, tool, tests, benchmarks, examples) calls
# tessel_warnings(<target>). Consumers of the installed library never see them.
function(tessel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
