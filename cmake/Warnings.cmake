# Every target of ours builds with the same strict warnings, kept to the
# target itself (PRIVATE); with UPECHO_WERROR they are errors. The C++ ones
# only where C++ is compiled (the lab's starter is C).
function(upecho_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
  if(UPECHO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
