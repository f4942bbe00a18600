# Whether a prepared panel is still fresh: the fingerprints of the ids and
# periods it was made from, taken again on every call (on a helper thread
# beside the work where they are large).

# The fingerprints of a panel's ids and periods, one each (that of NULL
# for a panel without periods); `ids_print` the ids' own where the layout
# took it already (string ids, see layout_rows()).
fingerprints <- function(source, ids_print = NULL) {
  if (is.null(ids_print)) {
    return(ops_fingerprint(source, each = TRUE))
  }
  c(ids_print, ops_fingerprint(source["t"], each = TRUE))
}

# Stops with an error of class "corvalen_stale_panel" when the ids or
# periods that a prepared panel was made from were changed in place since
# (reordered by data.table's setorder(), edited by set() or :=): its layout
# would pair the wrong rows. A panel kept by panel_frame() holds no
# reference of its own; its columns are checked by the frame's call.
check_fresh <- function(p) {
  source <- .subset2(p, "source")
  if (!is.null(source) &&
      !identical(fingerprints(source), .subset2(p, "fingerprint"))) {
    abort_stale()
  }
}

# check_fresh() in two halves around the work of a call, so that the
# fingerprints of a large panel's ids and periods are taken on a helper
# thread while the work runs: fresh_start() before it, fresh_check() once
# it is done, before its result is used. fresh_check() gives FALSE for a
# stale panel that can be rebuilt (a panel frame's), and otherwise stops.
fresh_start <- function(p) {
  source <- .subset2(p, "source")
  if (!is.null(source)) ops_fingerprint_start(source)
}

fresh_check <- function(pending, p) {
  # (Few ids and periods were hashed at once: `pending` is their
  # fingerprints.)
  if (is.null(pending) ||
      identical(if (is.character(pending)) pending else
                  ops_fingerprint_finish(pending),
                .subset2(p, "fingerprint"))) {
    return(TRUE)
  }
  if (is.null(.subset2(p, "rebuild"))) {
    abort_stale()
  }
  FALSE
}

# fresh_check() of a panel that cannot be rebuilt, before work that may
# fork (a helper thread does not survive into a forked process): NULL, the
# `pending` left for the fresh_check() after the work.
fresh_wait <- function(pending, p) {
  fresh_check(pending, p)
  NULL
}

abort_stale <- function() {
  stop(errorCondition(
    paste("The ids or periods that the prepared panel was made from have",
          "changed since it was prepared (reordered or edited in place),",
          "so its layout no longer fits the rows: prepare it again with",
          "prepare_panel(), or keep the panel with the data by",
          "panel_frame(), which rebuilds it when the columns change."),
    class = c("corvalen_stale_panel", "corvalen_error"),
    call = user_call()))
}
