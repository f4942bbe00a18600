# Checks that every internal link of a built website leads to a file:
#   Rscript tools/check-links.R docs
# Looks at href and src attributes of every HTML page; links with a scheme
# (https:, mailto:, data:, ...) and bare fragments are left alone. Prints
# each broken link and exits non-zero if there is one.
site <- commandArgs(trailingOnly = TRUE)[[1]]
pages <- list.files(site, pattern = "\\.html$", recursive = TRUE,
                    full.names = TRUE)
broken <- character()
checked <- 0L
for (page in pages) {
  html <- paste(readLines(page, warn = FALSE), collapse = "\n")
  refs <- regmatches(html, gregexpr("(href|src)=\"[^\"]*\"", html))[[1]]
  refs <- sub("^(href|src)=\"(.*)\"$", "\\2", refs)
  refs <- refs[!grepl("^([a-zA-Z][a-zA-Z0-9+.-]*:|#|//)", refs) & nzchar(refs)]
  for (ref in unique(refs)) {
    path <- sub("[?#].*$", "", ref)
    if (!nzchar(path)) next
    target <- if (startsWith(path, "/")) {
      file.path(site, path)
    } else {
      file.path(dirname(page), path)
    }
    target <- utils::URLdecode(target)
    if (dir.exists(target)) target <- file.path(target, "index.html")
    checked <- checked + 1L
    if (!file.exists(target)) {
      broken <- c(broken, sprintf("%s: %s", sub(paste0("^", site, "/"), "",
                                                page), ref))
    }
  }
}
cat(sprintf("%d pages, %d internal links checked, %d broken\n",
            length(pages), checked, length(broken)))
if (length(broken)) {
  writeLines(paste(" ", broken))
  quit(status = 1)
}
