window.onload = function () {
  // validatorUrl "none": the page never asks an outside validator about the document.
  window.ui = SwaggerUIBundle({
    url: "/openapi.json",
    dom_id: "#swagger-ui",
    layout: "BaseLayout",
    tryItOutEnabled: true,
    validatorUrl: "none",
  });
};
