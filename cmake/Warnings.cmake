# Every target of ours builds with the same strict warnings, as errors.
function(upecho_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Werror)
endfunction()
