#ifndef VELMORA_THEIA_ESTIMATOR_HPP
#define VELMORA_THEIA_ESTIMATOR_HPP

#include <cstddef>
#include <vector>

namespace theia {

// A model family for the sample consensus drivers: builds candidate models
// from a minimal sample and gives the error of one datum under a model. The
// drivers only call minimalSampleSize, solveMinimal and computeErrors; the
// reported model is the best sampled one, unrefined.
template <class DatumT, class ModelT>
class Estimator {
public:
    using Datum = DatumT;
    using Model = ModelT;

    virtual ~Estimator() = default;

    // Number of data in a minimal sample; the samplers truncate it to an int.
    virtual double minimalSampleSize() const = 0;

    // Appends zero or more candidate models built from exactly the given data
    // and returns true when it produced any.
    virtual bool solveMinimal(const std::vector<Datum> &data, std::vector<Model> &models) const = 0;

    virtual bool solveNonMinimal(const std::vector<Datum> &data, std::vector<Model> &models) const {
        return solveMinimal(data, models);
    }

    virtual bool refine(const std::vector<Datum> &, Model &) const { return true; }

    virtual double squaredError(const Datum &datum, const Model &model) const = 0;

    virtual void computeErrors(const std::vector<Datum> &data, const Model &model,
        std::vector<double> &errors) const {
        errors.resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) errors[i] = squaredError(data[i], model);
    }

    virtual bool isModelValid(const Model &) const { return true; }
};

} // namespace theia

#endif
