routine <- function(name) {
  getNativeSymbolInfo(name, "Corvalen")
}

test_that("the load hook registers the routines and nothing else", {
  calls <- getDLLRegisteredRoutines("Corvalen")$.Call
  expect_identical(names(calls), registered_routines$name)
  expect_identical(vapply(calls, `[[`, integer(1), "numParameters",
                          USE.NAMES = FALSE),
                   registered_routines$args)
  # Dynamic lookup is off: exported but unregistered symbols are not found.
  expect_error(.Call("R_init_Corvalen", PACKAGE = "Corvalen"))
  expect_false(is.loaded("R_init_Corvalen", PACKAGE = "Corvalen"))
})

test_that("a wrong argument count is refused before the routine runs", {
  for (i in seq_along(registered_routines$name)) {
    name <- registered_routines$name[[i]]
    args <- as.list(seq_len(registered_routines$args[[i]] - 1L))
    pattern <- "Incorrect number of arguments"
    expect_error(do.call(.Call, c(list(name), args, PACKAGE = "Corvalen")),
                 pattern, label = name)
    sym <- get(name, envir = asNamespace("Corvalen"))
    expect_error(do.call(.Call, c(list(sym), args, 1, 2)), pattern,
                 label = name)
  }
})

test_that("a refused argument raises not_compatible with R's type names", {
  wm <- routine("_Corvalen_cpp_weighted_mean")
  cases <- list(
    list(list("a", 1), not_compatible("character", "double")),
    list(list(1, NULL), not_compatible("NULL", "double")),
    list(list(list(1), 1), not_compatible("list", "double")),
    list(list(1, sum), not_compatible("builtin", "double")),
    # Arguments are converted from the last to the first, so the last
    # refused argument decides the message.
    list(list("a", list()), not_compatible("list", "double")),
    list(list(NULL, "a"), not_compatible("character", "double"))
  )
  for (case in cases) {
    cnd <- catch_condition(.Call(wm, case[[1]][[1]], case[[1]][[2]]))
    expect_identical(conditionMessage(cnd), case[[2]])
    expect_identical(class(cnd), refused_class)
  }
})

test_that("a kernel's stop reaches R as an Rcpp::exception", {
  cnd <- catch_condition(
    .Call(routine("_Corvalen_cpp_weighted_mean"), 1, c(1, 2))
  )
  expect_identical(class(cnd), stopped_class)
  expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cnd),
                   "cpp_weighted_mean: x and w must have equal length")
})

test_that("a stop() defined by the user changes nothing", {
  assign("stop", function(...) "hijacked", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  wm <- routine("_Corvalen_cpp_weighted_mean")
  cnd <- catch_condition(.Call(wm, 1, c(1, 2)))
  expect_identical(class(cnd), stopped_class)
  cnd <- catch_condition(.Call(wm, 1, "a"))
  expect_identical(class(cnd), refused_class)
})

test_that("arguments are unchanged and repeated calls agree", {
  wm <- routine("_Corvalen_cpp_weighted_mean")
  x <- c(a = 1.5, b = NA, c = -2)
  w <- c(2L, 3L, NA)
  x0 <- x + 0
  w0 <- w + 0L
  first <- .Call(wm, x, w)
  expect_bits(.Call(wm, x, w), first)
  expect_identical(x, x0)
  expect_identical(w, w0)
})
