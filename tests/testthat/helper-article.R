# The code of the data-at-rest recipe, read from the article as users copy
# it: the R chunks by their labels and the job's script from its shell block.
article_code <- function() {
  path <- system.file("doc", "panels-beyond-one-process.Rmd",
                      package = "Corvalen")
  if (!nzchar(path)) {
    path <- test_path("..", "..", "vignettes", "panels-beyond-one-process.Rmd")
  }
  if (!file.exists(path)) {
    return(NULL)
  }
  lines <- readLines(path)
  fence <- which(startsWith(lines, "```"))
  block <- function(open) {
    start <- which(grepl(open, lines[fence]))[[1L]]
    lines[(fence[[start]] + 1L):(fence[[start + 1L]] - 1L)]
  }
  list(write = block("^```\\{r rest-write"), job = block("^```sh$"),
       combine = block("^```\\{r rest-combine"))
}
