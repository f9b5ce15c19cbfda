// Shows or hides the password typed into the input with id e.
function togglePassword(e) {
  const field = document.getElementById(e);
  field.type = field.type === "password" ? "text" : "password";
}

// Every element with data-toggle-password="<input id>" shows or hides that input.
document.addEventListener("DOMContentLoaded", () => {
  document.querySelectorAll("[data-toggle-password]").forEach((el) => {
    el.addEventListener("click", () => togglePassword(el.dataset.togglePassword));
  });
});
