set(VELORN_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
    # g++ 12 reports these falsely on std::string and std::vector code at -O1 and -O2
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
    # and on Asio's coroutine frames once it inlines into them (their delete "mismatched")
    -Wno-mismatched-new-delete
    # designated initializers leave the rest at their defaults on purpose
    -Wno-missing-field-initializers)
if(VELORN_WERROR)
  list(APPEND VELORN_WARNINGS -Werror)
endif()

function(velorn_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELORN_WARNINGS}>)
endfunction()
