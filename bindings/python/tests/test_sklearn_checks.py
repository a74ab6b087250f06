"""scikit-learn's own estimator checks. The checks that cannot apply to an
embedding method are listed with their reasons in Tessel's `_xfail_checks` tag,
which makes parametrize_with_checks mark them as expected to fail."""
from sklearn.utils.estimator_checks import parametrize_with_checks

from tessel import Tessel


# The checks fit tables of 10 to 30 rows: three neighbours per point (and so six
# further points) fit them, where the default of ten needs at least 30 rows.
@parametrize_with_checks([Tessel(n_neighbors=3, num_iters=30, random_state=0)])
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
