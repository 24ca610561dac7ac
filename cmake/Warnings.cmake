# One place for warnings: every target of the project calls
# hwsched_set_warnings() on itself.
function(hwsched_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
  if(HWSCHED_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
