# veltrun_warnings(<target>): the project's warning set; the build stays warning-free, and the
# development build (VELTRUN_DEV_BUILD, the default) turns warnings into errors so it stays so.
option(VELTRUN_WERROR "Treat compiler warnings as errors" ${VELTRUN_DEV_BUILD})
function(veltrun_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2
    $<$<BOOL:${VELTRUN_WERROR}>:-Werror>)
endfunction()

# VELTRUN_SANITIZE: AddressSanitizer + UndefinedBehaviorSanitizer over everything this project
# compiles (a build directory of its own; scripts/test.sh runs the C++ tests in it).
option(VELTRUN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELTRUN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 with the sanitizers misreads the coroutine frame's sized operator delete as a
  # mismatch with its allocation; the warning is wrong there and only there.
  add_compile_options(-Wno-mismatched-new-delete)
endif()
