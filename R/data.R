#' A small example panel
#'
#' An unbalanced panel of 40 units observed over the years 2001 to 2010, with
#' the irregularities of real data: units that start late, gaps in the
#' years, a few rows observed twice in the same year, and missing values in
#' every column. The rows are ordered by unit and then year, with missing
#' years and units last. It is built by `data-raw/example_panel.R` in the
#' package's source repository.
#'
#' @format A data frame with 360 rows and 5 columns:
#' \describe{
#'   \item{unit}{unit id, a factor with levels `"u01"` to `"u40"` (2 missing);}
#'   \item{period}{year, a double (2 missing);}
#'   \item{y}{an outcome variable (8 missing);}
#'   \item{w}{a weight between 0.5 and 2 (4 missing);}
#'   \item{n}{a cell size between 5 and 200 (3 missing).}
#' }
#' @name example_panel
#' @docType data
#' @usage example_panel
#' @keywords datasets
#' @examples
#' str(example_panel)
#' with(example_panel, weighted_mean(y, w))
NULL
