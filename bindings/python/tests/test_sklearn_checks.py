"""scikit-learn's own estimator checks, on the estimator with its default
parameters. The checks that cannot apply to an embedding method are listed
with their reasons in Tessel's `_xfail_checks` tag, which makes
parametrize_with_checks mark them as expected to fail. The checks fit tables
of 10 to 30 rows, fewer than the default pair counts need: the fit lowers the
counts there and warns."""
import warnings

from sklearn.utils.estimator_checks import parametrize_with_checks

from tessel import Tessel


@parametrize_with_checks([Tessel()])
def test_sklearn_estimator_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Only .* points, too few for the default", category=UserWarning)
        check(estimator)
